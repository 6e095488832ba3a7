#pragma once
// Byte shuffles for AVX2 loops over packed RGB rows: eight pixels are 24
// bytes, read as one 16-byte load (head) and one 8-byte load (tail); the pair
// of shuffles for channel c gathers that channel's eight bytes into the low
// half of a register.

#if defined(__x86_64__)

#include <cstdint>

#include <immintrin.h>

namespace hx::vision {

struct ChannelShuffle {
  __m128i head, tail;
};

__attribute__((target("avx2"))) inline ChannelShuffle channel_shuffle(int c) {
  alignas(16) std::int8_t from_head[16], from_tail[16];
  for (int i = 0; i < 16; ++i) from_head[i] = from_tail[i] = -1;
  for (int i = 0; i < 8; ++i) {
    const int at = 3 * i + c;
    if (at < 16)
      from_head[i] = static_cast<std::int8_t>(at);
    else
      from_tail[i] = static_cast<std::int8_t>(at - 16);
  }
  return {_mm_load_si128(reinterpret_cast<const __m128i*>(from_head)),
          _mm_load_si128(reinterpret_cast<const __m128i*>(from_tail))};
}

// Channel `s` of the eight pixels whose bytes are `head` and `tail`, one
// byte each in the low eight lanes.
__attribute__((target("avx2"))) inline __m128i gather_channel(__m128i head, __m128i tail, const ChannelShuffle& s) {
  return _mm_or_si128(_mm_shuffle_epi8(head, s.head), _mm_shuffle_epi8(tail, s.tail));
}

}  // namespace hx::vision

#endif
