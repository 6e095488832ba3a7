#include "vision/input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu_features.h"

#include "vision/geometry.h"
#include "vision/rgb_shuffle.h"

namespace hx::vision {
namespace {

// Writes the window into the slot's three planes: plane k gets channel
// order[k] of every pixel as (value + add) × mul.
void fill_planes_portable(const RgbWindow& w, std::span<float> slot, std::uint32_t size, const int (&order)[3],
                          float add, float mul) {
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  const int c0 = order[0], c1 = order[1], c2 = order[2];
  for (std::uint32_t y = 0; y < w.height; ++y) {
    const std::uint8_t* src = w.pixels.data() + ((static_cast<std::size_t>(w.y0) + y) * w.stride + w.x0) * 3;
    float* d0 = slot.data() + static_cast<std::size_t>(y) * size;
    float* d1 = d0 + plane;
    float* d2 = d1 + plane;
    // One pass over the row's pixels writes all three planes.
    for (std::uint32_t x = 0; x < w.width; ++x, src += 3) {
      d0[x] = (static_cast<float>(src[c0]) + add) * mul;
      d1[x] = (static_cast<float>(src[c1]) + add) * mul;
      d2[x] = (static_cast<float>(src[c2]) + add) * mul;
    }
  }
}

#if defined(__x86_64__)

// Asks for the window's next row while this one is written. A tile's rows
// lie a whole frame row apart, further than the processor's own prefetch
// looks ahead, so each row would otherwise start on a cold line (0.23
// against 0.40 ms for a 640 × 640 tile of a sample no cache holds).
inline void prefetch_next_row(const RgbWindow& w, std::uint32_t y) {
  if (y + 1 >= w.height) return;
  const std::uint8_t* next = w.pixels.data() + ((static_cast<std::size_t>(w.y0) + y + 1) * w.stride + w.x0) * 3;
  for (std::size_t at = 0; at < std::size_t{w.width} * 3; at += 64)
    _mm_prefetch(reinterpret_cast<const char*>(next + at), _MM_HINT_T0);
}

// The same values eight pixels at a time: the byte to float conversion, the
// addition and the multiplication are the scalar ones, lane by lane.
__attribute__((target("avx2"))) void fill_planes_avx2(const RgbWindow& w, std::span<float> slot, std::uint32_t size,
                                                      const int (&order)[3], float add, float mul) {
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  const __m256 vadd = _mm256_set1_ps(add), vmul = _mm256_set1_ps(mul);
  const ChannelShuffle shuffle[3] = {channel_shuffle(order[0]), channel_shuffle(order[1]), channel_shuffle(order[2])};
  // A slot is several megabytes, far beyond the caches, and the model reads
  // it only after the whole batch is placed: where every row starts on a
  // 32-byte boundary the values go straight to memory, without first
  // reading the lines they overwrite.
  const bool streamed = reinterpret_cast<std::uintptr_t>(slot.data()) % 32 == 0 && size % 8 == 0;
  for (std::uint32_t y = 0; y < w.height; ++y) {
    const std::uint8_t* row = w.pixels.data() + ((static_cast<std::size_t>(w.y0) + y) * w.stride + w.x0) * 3;
    prefetch_next_row(w, y);
    // Each plane's row whole in turn, the source row staying in the first
    // level cache: one stream of stores at a time fills the write-combining
    // buffers, where stores taking turns between three planes leave them
    // half full (0.15 against 0.43 ms for a 640 × 640 slot here).
    for (int k = 0; k < 3; ++k) {
      const std::uint8_t* src = row;
      float* d = slot.data() + k * plane + static_cast<std::size_t>(y) * size;
      std::uint32_t x = 0;
      for (; x + 8 <= w.width; x += 8, src += 24) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 16));
        const __m128i bytes = gather_channel(head, tail, shuffle[k]);
        const __m256 v = _mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), vadd), vmul);
        if (streamed)
          _mm256_stream_ps(d + x, v);
        else
          _mm256_storeu_ps(d + x, v);
      }
      for (; x < w.width; ++x, src += 3) d[x] = (static_cast<float>(src[order[k]]) + add) * mul;
    }
  }
  if (streamed) _mm_sfence();
}

// The same values sixteen pixels at a time where the processor has the
// AVX-512 byte permutes: one permute a channel gathers its sixteen bytes out
// of the 48 the pixels take, and a streamed row gets whole cache lines.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void fill_planes_avx512(
    const RgbWindow& w, std::span<float> slot, std::uint32_t size, const int (&order)[3], float add, float mul) {
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  const __m512 vadd = _mm512_set1_ps(add), vmul = _mm512_set1_ps(mul);
  __m512i pick[3];
  for (int k = 0; k < 3; ++k) {
    alignas(64) std::uint8_t at[64] = {};
    for (int i = 0; i < 16; ++i) at[i] = static_cast<std::uint8_t>(3 * i + order[k]);
    pick[k] = _mm512_load_si512(at);
  }
  const bool streamed = reinterpret_cast<std::uintptr_t>(slot.data()) % 64 == 0 && size % 16 == 0;
  constexpr __mmask64 kPixelBytes = (1ull << 48) - 1;
  constexpr __mmask16 kAll = 0xffff;
  for (std::uint32_t y = 0; y < w.height; ++y) {
    const std::uint8_t* row = w.pixels.data() + ((static_cast<std::size_t>(w.y0) + y) * w.stride + w.x0) * 3;
    prefetch_next_row(w, y);
    // Plane by plane as in the AVX2 form.
    for (int k = 0; k < 3; ++k) {
      const std::uint8_t* src = row;
      float* d = slot.data() + k * plane + static_cast<std::size_t>(y) * size;
      std::uint32_t x = 0;
      for (; x + 16 <= w.width; x += 16, src += 48) {
        const __m512i pixels = _mm512_maskz_loadu_epi8(kPixelBytes, src);
        const __m128i bytes =
            _mm512_maskz_extracti32x4_epi32(0xf, _mm512_maskz_permutexvar_epi8(kAll, pick[k], pixels), 0);
        const __m512 v = _mm512_mul_ps(
            _mm512_add_ps(_mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_cvtepu8_epi32(kAll, bytes)), vadd), vmul);
        if (streamed)
          _mm512_stream_ps(d + x, v);
        else
          _mm512_storeu_ps(d + x, v);
      }
      for (; x < w.width; ++x, src += 3) d[x] = (static_cast<float>(src[order[k]]) + add) * mul;
    }
  }
  if (streamed) _mm_sfence();
}

// A whole cache line a streamed store.
__attribute__((target("avx512f"))) void pad_floats_avx512(float* p, std::size_t n, float value) {
  float* const end = p + n;
  while (p < end && reinterpret_cast<std::uintptr_t>(p) % 64 != 0) *p++ = value;
  const __m512 v = _mm512_set1_ps(value);
  for (; end - p >= 16; p += 16) _mm512_stream_ps(p, v);
  while (p < end) *p++ = value;
  _mm_sfence();
}

__attribute__((target("avx2"))) void pad_floats_avx2(float* p, std::size_t n, float value) {
  float* const end = p + n;
  while (p < end && reinterpret_cast<std::uintptr_t>(p) % 32 != 0) *p++ = value;
  const __m256 v = _mm256_set1_ps(value);
  for (; end - p >= 8; p += 8) _mm256_stream_ps(p, v);
  while (p < end) *p++ = value;
  _mm_sfence();
}

#endif

void fill_planes(const RgbWindow& w, std::span<float> slot, std::uint32_t size, const int (&order)[3], float add,
                 float mul) {
#if defined(__x86_64__)
  if (cpu_has_avx512_byte_permutes()) return fill_planes_avx512(w, slot, size, order, add, mul);
  if (cpu_has_avx2()) return fill_planes_avx2(w, slot, size, order, add, mul);
#endif
  fill_planes_portable(w, slot, size, order, add, mul);
}

}  // namespace

void pad_floats(float* p, std::size_t n, float value) {
#if defined(__x86_64__)
  // Short runs are not worth the fence.
  if (n >= 64 && cpu_has_avx512_byte_permutes()) return pad_floats_avx512(p, n, value);
  if (n >= 64 && cpu_has_avx2()) return pad_floats_avx2(p, n, value);
#endif
  std::fill(p, p + n, value);
}

SlotPlacement detector_placement(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  SlotPlacement p;
  const float size = static_cast<float>(side);
  p.scale = std::fmin(size / static_cast<float>(width), size / static_cast<float>(height));
  p.width = scaled_side(static_cast<float>(width) * p.scale, side);
  p.height = scaled_side(static_cast<float>(height) * p.scale, side);
  return p;
}

InputTransform slot_transform(const SlotPlacement& p, std::uint32_t source_width, std::uint32_t source_height) {
  return InputTransform{p.scale, 0, 0, source_width, source_height};
}

void fill_face_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size) {
  fill_planes(window, slot, size, {0, 1, 2}, -127.5f, 0.0078125f);
}

void fill_yolox_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size) {
  fill_planes(window, slot, size, {2, 1, 0}, 0.0f, 1.0f);
}

namespace portable {

void fill_face_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size) {
  fill_planes_portable(window, slot, size, {0, 1, 2}, -127.5f, 0.0078125f);
}

void fill_yolox_input_slot(const RgbWindow& window, std::span<float> slot, std::uint32_t size) {
  fill_planes_portable(window, slot, size, {2, 1, 0}, 0.0f, 1.0f);
}

}  // namespace portable

}  // namespace hx::vision
