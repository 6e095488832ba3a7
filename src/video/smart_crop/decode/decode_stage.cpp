/*
 * Turns decoded frames into scene-cut times and delivered RGB samples. new_decode_stage_state
 * builds two scalers and the timing grid, then process_decoded_frame runs once per frame against
 * that one mutable state. Frames inside the range pass through a small picture that feeds the cut
 * rule; only frames due on the sampling grid go on to full scaling, rotation, border measuring, a
 * permit and the sink. A cut found between samples waits in the state until the next sample
 * carries it. Frames must arrive in time order, since each is compared with the one before and the
 * first past the end stops the run.
 */
#include "video/smart_crop/decode/decode_stage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "core/cpu_features.h"
#include "video/ffmpeg/media_input.h"
#include "video/smart_crop/decode/frame_buffers.h"
#include "video/smart_crop/plumbing/progress.h"

namespace hx::video {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point from) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count());
}

// Caps at 2^30 (1,073,741,824), because a larger unsigned size could turn negative when it becomes
// the int that the scaler takes.
int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 1u << 30)); }

// A free callback that does nothing: the AVBufferRef made in scale_on_threads only borrows the
// caller's memory, which the caller still owns after the frame is dropped.
void keep_buffer(void*, std::uint8_t*) {}

// The frame interface of the scaler, which spreads the output's slices over
// its threads: `data` (rows of `line` bytes) is lent to it as a frame of
// the output's size.
Status scale_on_threads(RgbScaler& scaler, const AVFrame& frame, std::uint8_t* data, int line) {
  const AVFrame& output = *scaler.output;
  ffmpeg::Frame into = ffmpeg::make_frame();
  if (!into) return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
  into->format = output.format;
  into->width = output.width;
  into->height = output.height;
  // sws_scale_frame would allocate its own picture for a frame without buffers, so the lent memory
  // is wrapped in one. Without `data` the frame becomes a second reference to the scaler's own
  // output, and the result lands there.
  if (data) {
    into->buf[0] = av_buffer_create(data, static_cast<std::size_t>(line) * static_cast<std::size_t>(output.height),
                                    keep_buffer, nullptr, 0);
    if (!into->buf[0]) return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
    into->data[0] = data;
    into->linesize[0] = line;
  } else if (const int r = av_frame_ref(into.get(), &output); r < 0) {
    return fail(ffmpeg::error_text(r));
  }
  if (const int r = sws_scale_frame(scaler.context.get(), into.get(), &frame); r < 0) {
    return fail(ffmpeg::error_text(r));
  }
  return {};
}

// Scales `frame` into `data` rows of `line` bytes (the scaler's own frame
// when none is given), first making a new scaler when the frame's geometry is
// not the one the scaler was made for.
Status scale_into(RgbScaler& scaler, const AVFrame& frame, std::uint8_t* data = nullptr, int line = 0) {
  // The output size, flags and thread count carry over from the old scaler, so a change of source
  // in mid-stream leaves the layout of `data` valid. `data` must hold `line` times the output
  // height in bytes.
  if (frame.width != scaler.source_width || frame.height != scaler.source_height ||
      frame.format != scaler.source_format) {
    scaler = HX_TRY(make_rgb_scaler(frame.width, frame.height, frame.format,
                                    static_cast<std::uint32_t>(scaler.output->width),
                                    static_cast<std::uint32_t>(scaler.output->height), scaler.flags, scaler.threads));
  }
  if (scaler.sliced) return scale_on_threads(scaler, frame, data, line);
  std::uint8_t* const planes[4] = {data, nullptr, nullptr, nullptr};
  const int lines[4] = {line, 0, 0, 0};
  const int made = sws_scale(scaler.context.get(), frame.data, frame.linesize, 0, frame.height,
                             data ? planes : scaler.output->data, data ? lines : scaler.output->linesize);
  if (made < 0) return fail(ffmpeg::error_text(made));
  // A short count means that some rows were not written, so it is an error rather than a partly
  // old picture.
  if (made != scaler.output->height) return fail(ffmpeg::error_text(AVERROR_INVALIDDATA));
  return {};
}

// True when the mean difference per byte reaches 18% of full scale, that is 45.9 of 255. For a 192
// × 108 picture (62,208 bytes) the sum must reach about 2,855,348. The first frame has no
// predecessor and gives false; that test also keeps the division away from a size of zero.
bool pixel_change(const std::vector<std::uint8_t>& previous, const std::vector<std::uint8_t>& current) {
  if (previous.empty() || previous.size() != current.size()) return false;
  const std::uint64_t sum = absolute_difference_sum(current.data(), previous.data(), current.size());
  return static_cast<double>(sum) / static_cast<double>(current.size()) / 255.0 >= 0.18;
}

// The cut rule over the distance window; true when a cut is recorded.
void scene_cut_rule(DecodeStageState& state, double r, double d, bool changed) {
  // The window works as a warm-up count: until it has filled, only a pixel change can propose a
  // cut. With a window_size of 8, the eighth distance is the first one tested against 0.3. The pop
  // leaves 7 entries, so every later push fills it again.
  state.distance_window.push_front(d);
  bool proposed = changed;
  if (state.distance_window.size() >= state.window_size) {
    state.distance_window.pop_back();
    proposed = changed || d > 0.3;
  }
  // last_cut_time starts at minus infinity, so the first proposal passes the spacing test. A
  // refused proposal leaves last_cut_time alone and does not push the next cut further away.
  if (proposed && r - state.last_cut_time >= state.min_cut_spacing) {
    state.last_cut_time = r;
    state.scene_cut_times.push_back(r);
    state.scene_cut_pending = true;
  }
}

// Waits for a permit, looking at the cancel flag every 100 ms.
std::expected<std::optional<ObjectFramePermit>, VisionError> take_permit(FramePermitPool& pool,
                                                                         const NativeJobCancelFlag& cancel) {
  // Three results: a permit, an empty optional after cancellation, or an error once the channel is
  // closed. The flag is read only after a wait that brought no token, so a cancelled run can still
  // receive a permit that was ready.
  for (;;) {
    auto token = pool.receiver.recv_timeout(std::chrono::milliseconds(100));
    if (token) return std::optional<ObjectFramePermit>(ObjectFramePermit(pool.sender));
    if (token.error() == RecvError::Closed) {
      return std::unexpected(
          VisionError{"Object-frame lifecycle permit channel disconnected", vision::codes::kEvaluationFailed, true});
    }
    if (cancel.is_cancelled()) return std::optional<ObjectFramePermit>{};
  }
}

// Planar YUV of 8 bits, or 9 to 16 bits in two little-endian bytes, a
// sample, three components each in a plane of its own: the formats whose
// samples can be picked by index. The bytes a sample, or 0.
int pickable_sample_bytes(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  if (!d || d->nb_components != 3) return 0;
  constexpr auto kRefused = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                            AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_FLOAT |
                            AV_PIX_FMT_FLAG_ALPHA;
  if ((d->flags & kRefused) != 0 || (d->flags & AV_PIX_FMT_FLAG_PLANAR) == 0) return 0;
  const int depth = d->comp[0].depth;
  const int bytes = depth == 8 ? 1 : depth > 8 && depth <= 16 ? 2 : 0;
  // Each component must fill its own plane with no gaps, offset or shift. NV12 fails here because
  // its two chroma components share plane 1, and P010 because its samples are shifted up within
  // their 16 bits.
  for (int c = 0; c < 3; ++c) {
    const AVComponentDescriptor& comp = d->comp[c];
    if (comp.plane != c || comp.step != bytes || comp.offset != 0 || comp.shift != 0 || comp.depth != depth) return 0;
  }
  return bytes;
}

// The small frame's format: the source's depth and range, with chroma
// halved across (4:2:2) or kept per pixel (4:4:4).
AVPixelFormat small_format(int format, bool per_pixel_chroma) {
  // The descriptor is used unchecked: callers must pass a format that pickable_sample_bytes has
  // accepted.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  const int depth = d->comp[0].depth;
  const bool full_range = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
                          format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
                          format == AV_PIX_FMT_YUVJ411P;
  if (depth == 8) {
    if (full_range) return per_pixel_chroma ? AV_PIX_FMT_YUVJ444P : AV_PIX_FMT_YUVJ422P;
    return per_pixel_chroma ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV422P;
  }
  // Depth 10 with halved chroma gives "yuv422p10le". A depth for which the library has no such
  // format gives AV_PIX_FMT_NONE, which prepare_picker answers by leaving the picker off.
  const std::string name = std::string(per_pixel_chroma ? "yuv444p" : "yuv422p") + std::to_string(depth) + "le";
  return av_get_pix_fmt(name.c_str());
}

// The source sample each of `out` samples reads when the scaler
// point-samples `source` samples: 16.16 fixed-point positions stepping by
// the rounded ratio from half a step in, or the same index where the sizes
// match.
std::vector<std::uint32_t> point_positions(std::uint32_t out, std::uint32_t source) {
  std::vector<std::uint32_t> at(out);
  // Both sizes must be above zero: `out` divides here and `source` - 1 is the upper clamp bound
  // below. For 192 samples out of 1920 the step is 655360 (10.0) and the start 327680 (5.0), so
  // the picks are 5, 15, 25 and so on up to 1915.
  const std::int64_t step = ((std::int64_t{source} << 16) + (out >> 1)) / out;
  const bool same = std::abs(step - 0x10000) < 10;
  std::int64_t position = step >> 1;
  for (std::uint32_t i = 0; i < out; ++i, position += step) {
    const std::int64_t x = same ? std::int64_t{i} : position >> 16;
    // The clamp keeps each index inside the plane, which lets pick_plane read without a bounds
    // check.
    at[i] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(x, 0, std::int64_t{source} - 1));
  }
  return at;
}

void prepare_picker(HistogramPicker& p, const AVFrame& frame, int width, int height) {
  p = HistogramPicker{};
  // The geometry is recorded before any early return. A source that cannot be picked then still
  // matches on the next frame and goes directly to the plain scaler instead of being prepared
  // again.
  p.source_width = frame.width;
  p.source_height = frame.height;
  p.source_format = frame.format;
  p.out_width = width;
  p.out_height = height;
  p.sample_bytes = pickable_sample_bytes(frame.format);
  // At its own size the scaler converts without scaling, by other steps.
  if (frame.width <= 0 || frame.height <= 0 || width <= 0 || height <= 0 || p.sample_bytes == 0 ||
      (frame.width == width && frame.height == height))
    return;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  // The scaler keeps chroma per pixel for sources without subsampled chroma
  // and for odd widths; else one chroma sample for two pixels across.
  const bool per_pixel_chroma = (d->log2_chroma_w == 0 && d->log2_chroma_h == 0) || (width & 1) != 0;
  const AVPixelFormat format = small_format(frame.format, per_pixel_chroma);
  // From here on a failure is not reported: pickable stays false and histogram_to_packed_rgb
  // scales the whole frame instead.
  if (format == AV_PIX_FMT_NONE) return;
  p.small.reset(av_frame_alloc());
  if (!p.small) return;
  p.small->format = format;
  p.small->width = width;
  p.small->height = height;
  if (av_frame_get_buffer(p.small.get(), 32) < 0) {
    p.small.reset();
    return;
  }
  auto convert = make_rgb_scaler(width, height, format, static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height), SWS_POINT | SWS_ACCURATE_RND);
  if (!convert) {
    p.small.reset();
    return;
  }
  p.convert = std::move(*convert);
  const auto out_chroma_w = static_cast<std::uint32_t>(per_pixel_chroma ? width : AV_CEIL_RSHIFT(width, 1));
  // The small frame has chroma on every row, so rows are computed for the full output height on
  // all planes, while chroma columns may be half as many. From 1920 × 1080 4:2:0 to 192 × 108,
  // luma reads rows 5, 15, 25 of 1080 and chroma reads rows 2, 7, 12 of 540.
  for (int plane = 0; plane < 3; ++plane) {
    const int sx = plane == 0 ? 0 : d->log2_chroma_w, sy = plane == 0 ? 0 : d->log2_chroma_h;
    const auto source_w = static_cast<std::uint32_t>(AV_CEIL_RSHIFT(frame.width, sx));
    const auto source_h = static_cast<std::uint32_t>(AV_CEIL_RSHIFT(frame.height, sy));
    p.columns[plane] = point_positions(plane == 0 ? static_cast<std::uint32_t>(width) : out_chroma_w, source_w);
    p.rows[plane] = point_positions(static_cast<std::uint32_t>(height), source_h);
  }
  p.pickable = true;
}

// Copies one plane by the index tables. The frame must have the geometry the tables were made for,
// and Sample must be as wide as sample_bytes says, or the reads land in the wrong place.
template <typename Sample>
void pick_plane(const HistogramPicker& p, const AVFrame& frame, int plane) {
  const std::vector<std::uint32_t>& columns = p.columns[plane];
  const std::vector<std::uint32_t>& rows = p.rows[plane];
  const std::size_t n = columns.size();
  auto row_start = [&](std::size_t y) {
    // The row is made signed before the multiplication because linesize may be negative for
    // pictures stored bottom up; an unsigned product would wrap.
    return reinterpret_cast<const Sample*>(frame.data[plane] +
                                           static_cast<std::ptrdiff_t>(rows[y]) * frame.linesize[plane]);
  };
  for (std::size_t y = 0; y < rows.size(); ++y) {
    const Sample* from = row_start(y);
    // The decoder's threads wrote the frame from other cores: asking for
    // the next picked row while this one is read hides most of the wait.
    if (y + 1 < rows.size() && rows[y + 1] != rows[y]) {
      const auto* next = reinterpret_cast<const std::uint8_t*>(row_start(y + 1));
      const std::size_t last = std::size_t{columns.back()} * sizeof(Sample);
      for (std::size_t at = std::size_t{columns.front()} * sizeof(Sample); at <= last; at += 64)
        __builtin_prefetch(next + at);
      // Steps of 64 bytes can stop short of the line that holds the last pick. With picks from
      // byte 10 to byte 70 the loop touches only byte 10, and this call covers byte 70.
      __builtin_prefetch(next + last);
    }
    auto* to =
        reinterpret_cast<Sample*>(p.small->data[plane] + static_cast<std::ptrdiff_t>(y) * p.small->linesize[plane]);
    for (std::size_t x = 0; x < n; ++x) to[x] = from[columns[x]];
  }
}

}  // namespace

Status histogram_to_packed_rgb(HistogramPicker& picker, RgbScaler& scaler, const AVFrame& frame,
                               std::vector<std::uint8_t>& out) {
  const int width = scaler.output->width, height = scaler.output->height;
  // A fresh picker holds zero sizes and format -1, so the first frame always prepares it. Later
  // frames reuse the tables until the source or the output size changes.
  if (frame.width != picker.source_width || frame.height != picker.source_height ||
      frame.format != picker.source_format || width != picker.out_width || height != picker.out_height) {
    prepare_picker(picker, frame, width, height);
  }
  if (!picker.pickable) return scale_to_packed_rgb(scaler, frame, out);
  for (int plane = 0; plane < 3; ++plane) {
    if (picker.sample_bytes == 1)
      pick_plane<std::uint8_t>(picker, frame, plane);
    else
      pick_plane<std::uint16_t>(picker, frame, plane);
  }
  // The convert scaler was made for exactly the small frame's size and format, so scale_into finds
  // a match and does not rebuild it.
  return scale_to_packed_rgb(picker.convert, *picker.small, out);
}

template <class Bytes>
Status scale_to_packed_rgb(RgbScaler& scaler, const AVFrame& frame, Bytes& out) {
  const auto width = static_cast<std::uint32_t>(scaler.output->width);
  const auto height = static_cast<std::uint32_t>(scaler.output->height);
  const std::size_t row = std::size_t{width} * 3;
  // Sized before the address test below, since resizing may move the storage.
  out.resize(row * height);
  // The scaler's vector code writes whole 16-byte groups of a row; a row
  // length of such groups lets it write the packed rows in place.
  if (row % 16 == 0 && reinterpret_cast<std::uintptr_t>(out.data()) % 16 == 0) {
    return scale_into(scaler, frame, out.data(), static_cast<int>(row));
  }
  if (auto scaled = scale_into(scaler, frame); !scaled) return scaled;
  frame_to_packed_rgb_into(*scaler.output, width, height, out);
  return {};
}

// The template body is in this source file, so other files can link only against the buffer types
// instantiated here. A new type needs its own line.
template Status scale_to_packed_rgb(RgbScaler&, const AVFrame&, std::vector<std::uint8_t>&);
template Status scale_to_packed_rgb(RgbScaler&, const AVFrame&, PictureBytes&);

namespace {

// The slice threads of the sample scaler: half the processors, at most 4.
int sample_scaler_threads() {
  // hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into
  // one thread. Six processors give 3 threads, sixteen give 4.
  const unsigned cpus = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cpus / 2, 1u, 4u));
}

}  // namespace

Result<RgbScaler> make_rgb_scaler(int width, int height, int format, std::uint32_t out_width, std::uint32_t out_height,
                                  int flags, int threads) {
  RgbScaler scaler;
  scaler.flags = flags;
  scaler.threads = threads;
  scaler.source_width = width;
  scaler.source_height = height;
  scaler.source_format = format;
  const auto pix = static_cast<AVPixelFormat>(format);
  const bool usable = width > 0 && height > 0 && format != AV_PIX_FMT_NONE && sws_isSupportedInput(pix) > 0;
  // Slices pay only where the size changes; a plain conversion runs on the
  // caller's thread.
  bool sliced = threads > 1 &&
                (std::cmp_not_equal(width, clamp_int(out_width)) || std::cmp_not_equal(height, clamp_int(out_height)));
  // If the context cannot be allocated, or any option or the initialisation fails, the threaded
  // context is dropped and `sliced` falls back to false. The plain context below is then tried, so
  // threading trouble alone does not fail the call.
  if (usable && sliced) {
    scaler.context.reset(sws_alloc_context());
    SwsContext* c = scaler.context.get();
    if (c &&
        (av_opt_set_int(c, "srcw", width, 0) < 0 || av_opt_set_int(c, "srch", height, 0) < 0 ||
         av_opt_set_int(c, "src_format", format, 0) < 0 || av_opt_set_int(c, "dstw", clamp_int(out_width), 0) < 0 ||
         av_opt_set_int(c, "dsth", clamp_int(out_height), 0) < 0 ||
         av_opt_set_int(c, "dst_format", AV_PIX_FMT_RGB24, 0) < 0 || av_opt_set_int(c, "sws_flags", flags, 0) < 0 ||
         av_opt_set_int(c, "threads", threads, 0) < 0 || sws_init_context(c, nullptr, nullptr) < 0)) {
      scaler.context.reset();
    }
    sliced = scaler.context != nullptr;
  }
  // scale_into chooses between sws_scale_frame and sws_scale by this flag, so it must tell which
  // kind of context was really made, not what was asked for.
  scaler.sliced = sliced;
  if (usable && !sliced) {
    scaler.context.reset(sws_getContext(width, height, pix, clamp_int(out_width), clamp_int(out_height),
                                        AV_PIX_FMT_RGB24, flags, nullptr, nullptr, nullptr));
  }
  // Reached without a context both for a source ruled out by `usable` and for one that the library
  // refused.
  if (!scaler.context) return fail(ffmpeg::error_text(AVERROR_INVALIDDATA));
  scaler.output.reset(av_frame_alloc());
  if (!scaler.output) return fail(ffmpeg::error_text(AVERROR(ENOMEM)));
  scaler.output->format = AV_PIX_FMT_RGB24;
  scaler.output->width = clamp_int(out_width);
  scaler.output->height = clamp_int(out_height);
  // The requested alignment of 32 can pad the rows beyond width × 3 bytes, so readers of this
  // frame must step by linesize.
  if (const int got = av_frame_get_buffer(scaler.output.get(), 32); got < 0) return fail(ffmpeg::error_text(got));
  return scaler;
}

std::expected<DecodeStageState, VisionError> new_decode_stage_state(const DecodeRange& range, double frame_rate,
                                                                    int width, int height, int pixel_format) {
  DecodeStageState state;
  // Only the sample scaler gets slice threads; the histogram scaler keeps the default of one and
  // point-samples.
  auto sample = make_rgb_scaler(width, height, pixel_format, range.sample_width, range.sample_height, SWS_BICUBIC,
                                sample_scaler_threads());
  if (!sample) return std::unexpected(decode_failed("Sample scaler: " + sample.error().text));
  auto histogram =
      make_rgb_scaler(width, height, pixel_format, range.histogram_width, range.histogram_height, SWS_POINT);
  if (!histogram) return std::unexpected(decode_failed("Histogram scaler: " + histogram.error().text));
  state.sample_scaler = std::move(*sample);
  state.histogram_scaler = std::move(*histogram);
  // A missing or tiny frame rate counts as 1, which keeps the divisions below finite.
  const double fps = std::max(frame_rate, 1.0);
  state.next_sample_time = range.start;
  state.next_bucket_time = range.start;
  // A quarter of a second of frames, at least 2: 30 fps gives ceil(7.5) = 8, and 5 fps gives 2.
  state.window_size = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(fps / 4.0)), 2);
  // A little over two frame intervals, but at least 0.2 s. At 30 fps the floor wins (2.05 / 30 is
  // about 0.068); at 5 fps the spacing is 0.41 s, so a cut two frames after another is refused.
  state.min_cut_spacing = std::max(2.05 / fps, 0.2);
  return state;
}

bool QueueSampleSink::deliver(FrameRef frame, ObjectFramePermit permit) {
  // The face job goes first with a copy of the frame handle. If this send fails, nothing reaches
  // the object queue; if only the second fails, the face job has already been sent.
  if (!face_.send(FaceJob{FaceJobKind::Base, frame, {}, 0, std::nullopt})) return false;
  return object_.send(ObjectFrameJob{std::move(permit), std::move(frame)});
}

std::uint64_t absolute_difference_sum(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (cpu_has_sse2()) {
    // psadbw sums the absolute differences of 16 byte pairs into two 64-bit lanes.
    __m128i lanes = _mm_setzero_si128();
    // The loads accept any alignment. One step adds at most 8 × 255 = 2040 to a lane, so 64-bit
    // lanes do not overflow for any real buffer.
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      lanes = _mm_add_epi64(lanes, _mm_sad_epu8(x, y));
    }
    sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(lanes)) +
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
  }
#endif
  // Finishes what the vector loop left, or does all the work without SSE2. For n = 100 the vectors
  // cover 96 bytes and this loop the last 4.
  for (; i < n; ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum;
}

namespace {

// Counts of the rg bins of one run of packed pixels. Neighbouring pixels
// mostly share a bin, so four tables take the pixels in turn: an increment
// then never waits for the store of the one just before it.
struct RgBinTables {
  std::array<std::array<std::uint32_t, 64>, 4> tables{};

  // The top three bits of red and green pick the bin and blue is ignored: R 200, G 100 gives 6 × 8
  // + 3 = 51. The largest index is 63.
  static std::size_t bin(const std::uint8_t* px) { return static_cast<std::size_t>((px[0] >> 5) * 8 + (px[1] >> 5)); }
  // Counts add up over calls, which lets the frame overload feed one row at a time. Up to three
  // pixels left over go to the first table, which is fine because total() sums all four.
  void add(const std::uint8_t* px, std::size_t pixels) {
    std::size_t i = 0;
    for (; i + 4 <= pixels; i += 4, px += 12) {
      ++tables[0][bin(px)];
      ++tables[1][bin(px + 3)];
      ++tables[2][bin(px + 6)];
      ++tables[3][bin(px + 9)];
    }
    for (; i < pixels; ++i, px += 3) ++tables[0][bin(px)];
  }
  std::array<std::uint32_t, 64> total() const {
    std::array<std::uint32_t, 64> bins{};
    for (std::size_t b = 0; b < 64; ++b) bins[b] = tables[0][b] + tables[1][b] + tables[2][b] + tables[3][b];
    return bins;
  }
};

}  // namespace

std::array<std::uint32_t, 64> rg_histogram(std::span<const std::uint8_t> packed) {
  RgBinTables counts;
  // The division drops trailing bytes that do not make a whole pixel.
  counts.add(packed.data(), packed.size() / 3);
  return counts.total();
}

std::array<std::uint32_t, 64> rg_histogram(const AVFrame& frame, std::uint32_t width, std::uint32_t height) {
  RgBinTables counts;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Steps by linesize but counts only `width` pixels, so row padding never reaches the bins.
    counts.add(frame.data[0] + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.linesize[0]), width);
  }
  return counts.total();
}

// Correlation ignores overall scale, so equal shapes give 0 even for different pixel counts, and
// opposed shapes approach 2. With 64 pixels all in one bin against 64 all in another, the cross
// sum is -64 and each square sum 4032, giving about 1.016, well above the cut limit of 0.3.
double histogram_distance(const std::array<std::uint32_t, 64>& a, const std::array<std::uint32_t, 64>& b) {
  double mean_a = 0, mean_b = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    mean_a += a[i];
    mean_b += b[i];
  }
  mean_a /= 64.0;
  mean_b /= 64.0;
  double cross = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    const double da = a[i] - mean_a;
    const double db = b[i] - mean_b;
    cross += da * db;
    sa += da * da;
    sb += db * db;
  }
  // A flat histogram has no variance to divide by; returning 0 makes it count as no change.
  if (sa == 0 || sb == 0) return 0.0;
  return 1.0 - cross / (std::sqrt(sb) * std::sqrt(sa));
}

FrameResult process_decoded_frame(const DecodeRange& range, DecodeStageState& state, const AVFrame& frame,
                                  DecodeEndpoints& endpoints, const NativeJobCancelFlag& cancel,
                                  const NativeJobContext& context) {
  ++state.frames_seen;
  // A frame without a timestamp cannot be placed in the range; it is counted in frames_seen and
  // otherwise skipped.
  if (frame.pts == AV_NOPTS_VALUE) return FrameOutcome::Continue;
  const double t = static_cast<double>(frame.pts) * range.time_base;
  if (t >= range.end) return FrameOutcome::Stop;
  if (t < range.start) return FrameOutcome::Continue;
  // `t` is on the stream's time line, like the sampling grid; `r` counts from the start of the
  // range and is what gets recorded and sent on.
  const double r = t - range.start;
  state.frame_times.push_back(r);

  // Picture change and scene cuts on the small frame.
  const auto histogram_started = Clock::now();
  if (auto scaled =
          histogram_to_packed_rgb(state.histogram_picker, state.histogram_scaler, frame, state.small_frame_scratch);
      !scaled) {
    return std::unexpected(decode_failed("Histogram scale: " + scaled.error().text));
  }
  const auto histogram = rg_histogram(state.small_frame_scratch);
  // Compare first, then swap: afterwards previous_small_frame holds this picture and the scratch
  // vector holds the old one, whose storage the next frame overwrites.
  const bool changed = pixel_change(state.previous_small_frame, state.small_frame_scratch);
  state.previous_small_frame.swap(state.small_frame_scratch);
  const auto previous = std::exchange(state.previous_histogram, histogram);
  if (previous) scene_cut_rule(state, r, histogram_distance(*previous, histogram), changed);
  ++state.histogram_count;
  state.histogram_us += micros_since(histogram_started);

  // One sample per 0.2 s step.
  const double t_tol = t + 0.001;
  // The grid advances in fixed steps from the range start, so sample times do not drift with the
  // frames. After a gap it catches up with a single sample: with 0.2 due and a frame at 0.75, the
  // next due time becomes 0.8.
  if (state.next_sample_time > t_tol) return FrameOutcome::Continue;
  while (state.next_sample_time <= t_tol) state.next_sample_time += kSampleSpacing;
  bool face_bucket = false;
  // Tested only on sampled frames, so a bucket opens at the first sample on or after its time.
  // With samples at 0, 0.2, 0.4, 0.6, 0.8 and 1.0 the flag is set at 0, 0.6 and 1.0.
  if (t_tol >= state.next_bucket_time) {
    face_bucket = true;
    while (state.next_bucket_time <= t_tol) state.next_bucket_time += kFaceBucketSpacing;
  }

  // The sample is scaled straight into a buffer of the run's frame store;
  // only a rotated sample takes a second pass.
  auto job = state.frames->frame(std::size_t{range.sample_width} * range.sample_height * 3);
  std::uint32_t sample_width = range.sample_width, sample_height = range.sample_height;
  const auto scale_started = Clock::now();
  if (auto scaled = scale_to_packed_rgb(state.sample_scaler, frame, job->pixels); !scaled) {
    return std::unexpected(decode_failed("Sample scale: " + scaled.error().text));
  }
  state.sample_scale_us += micros_since(scale_started);
  // Rotation comes before the border analysis, so the top and bottom insets refer to the upright
  // picture. Width and height are read back because a quarter turn swaps them.
  if (range.rotation != 0) {
    const auto copy_started = Clock::now();
    PackedRgb turned = rotate_packed_rgb(std::move(job->pixels), sample_width, sample_height, range.rotation);
    job->pixels = std::move(turned.pixels);
    sample_width = turned.width;
    sample_height = turned.height;
    state.copy_rotate_us += micros_since(copy_started);
  }

  // Borders are measured for the early samples and at the first sample after a cut; other samples
  // reuse the cached result but still add their own entries below. scene_cut_pending must
  // therefore stay set until the job is filled in.
  if (state.samples_enqueued < 3 || state.scene_cut_pending || !state.border_cache) {
    const auto border_started = Clock::now();
    state.border_cache =
        analyze_frame_border(RgbFrame{job->pixels, std::size_t{sample_width} * 3, sample_width, sample_height});
    state.border_us += micros_since(border_started);
    ++state.border_analyses;
  }
  const FrameBorder& border = *state.border_cache;
  state.border_insets.push_back({border.top_inset, border.bottom_inset});
  if (border.solid_background) {
    ++state.solid_samples;
    state.solid_r_sum += border.background_color.r;
    state.solid_g_sum += border.background_color.g;
    state.solid_b_sum += border.background_color.b;
  }
  state.static_features.push_back({r, border.solid_background, border.background_color.r, border.background_color.g,
                                   border.background_color.b, border.solid_background});

  // Taken only once the sample is ready, so a permit is not held during scaling. The border
  // records are already stored by now, so a run stopped here has one more of them than
  // samples_enqueued.
  auto permit = HX_TRY(take_permit(endpoints.permits, cancel));
  if (!permit) return FrameOutcome::Stop;
  state.peak_permits_in_flight = std::max<std::uint64_t>(state.peak_permits_in_flight, endpoints.permits.in_flight());

  job->index = state.samples_enqueued;
  job->time = r;
  job->width = sample_width;
  job->height = sample_height;
  job->display_width = range.display_width;
  job->display_height = range.display_height;
  job->face_bucket = face_bucket;
  // Reads and clears the flag together, so a cut marks exactly one sample, the first one after it.
  job->scene_cut = std::exchange(state.scene_cut_pending, false);

  const auto enqueue_started = Clock::now();
  const bool delivered = endpoints.sink.deliver(std::move(job), std::move(*permit));
  state.queue_wait_us += micros_since(enqueue_started);
  // With no receiver left, further decoding is pointless; setting the flag also tells whoever else
  // watches it.
  if (!delivered) {
    cancel.cancel();
    return FrameOutcome::Stop;
  }

  const std::uint64_t n = ++state.samples_enqueued;
  const auto [face_len, object_len] = endpoints.sink.queue_lengths();
  state.peak_face_queue = std::max<std::uint64_t>(state.peak_face_queue, face_len);
  state.peak_object_queue = std::max<std::uint64_t>(state.peak_object_queue, object_len);

  // Decoding fills the scale from 0 to 90: 30 s into a 120 s range gives 22.5, reported as 22. A
  // length of zero reports 0 instead of dividing.
  const double share = range.length > 0 ? 90.0 * r / range.length : 0.0;
  const auto percent = static_cast<std::uint32_t>(std::clamp(share, 0.0, 90.0));
  // Every fiftieth sample is about 10 s of video on the 0.2 s grid, which keeps progress calls
  // rare. A true result from the dispatch ends the run just as a failed delivery does.
  if (n == 1 || n % 50 == 0 || percent >= 90) {
    AnalysisProgress progress{"decoding", percent, r, std::nullopt, std::nullopt, std::nullopt, n};
    if (dispatch_analysis_progress(context, std::move(progress))) {
      cancel.cancel();
      return FrameOutcome::Stop;
    }
  }
  return FrameOutcome::Continue;
}

}  // namespace hx::video
