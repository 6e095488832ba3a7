#pragma once
// The per-frame step of an analysis: gates each decoded frame to the range,
// measures picture change and records scene cuts on a small histogram frame,
// takes one sample every 0.2 s, scales it to packed RGB in display
// orientation, measures its borders, takes a frame permit and hands the
// sample on to a sink (in the pipeline: the face queue and the object base
// queue), and reports "decoding" progress.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "core/result.h"
#include "video/ffmpeg/handles.h"
#include "video/image/border.h"
#include "video/jobs/registry.h"
#include "video/smart_crop/plumbing/channels.h"
#include "video/smart_crop/vision_error.h"

namespace hx::video {

inline constexpr double kSampleSpacing = 0.2;
inline constexpr double kFaceBucketSpacing = 0.5;
inline constexpr std::uint32_t kSampleMaxSide = 1920;
inline constexpr std::uint32_t kHistogramMaxSide = 192;

// Constants of one run. Times are seconds on the stream's time line; the
// range is start ≤ t < end.
struct DecodeRange {
  double time_base = 0.0;
  double start = 0.0;
  double end = 0.0;
  double length = 0.0;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
  std::uint32_t sample_width = 0;
  std::uint32_t sample_height = 0;
  std::uint32_t histogram_width = 0;
  std::uint32_t histogram_height = 0;
  std::uint8_t rotation = 0;  // 0 none, 1/2/3 quarter turns clockwise
};

// A scaler to a fixed RGB24 output, remembering the source geometry it was
// made for: a frame of another size or pixel format gets a new scaler.
struct RgbScaler {
  ffmpeg::Scaler context;
  ffmpeg::Frame output;
  int flags = 0;
  int threads = 1;      // slice threads asked for
  bool sliced = false;  // the scaler runs on slice threads (only where the size changes)
  int source_width = 0;
  int source_height = 0;
  int source_format = -1;
};

// Makes the scaler from (width, height, format) to out_width × out_height
// RGB24 with its output frame; fails with the text of AVERROR_INVALIDDATA
// for a source it cannot take (checked first: the scaler library stops the
// process on unknown formats). With `threads` above 1 a scaler that changes
// the size works on that many slices of the output at once (the same bytes
// as one thread); a scaler that only converts stays on the caller's thread.
Result<RgbScaler> make_rgb_scaler(int width, int height, int format, std::uint32_t out_width, std::uint32_t out_height,
                                  int flags, int threads = 1);

// Scales `frame` to the scaler's output size as packed RGB24 (width × 3
// bytes a row) into `out`, resized to fit: straight from the scaler when the
// row length suits its vector code, else through the scaler's own frame.
// A frame of another geometry first gets a new scaler.
// `out` is a std::vector of bytes or PictureBytes.
template <class Bytes>
Status scale_to_packed_rgb(RgbScaler& scaler, const AVFrame& frame, Bytes& out);

// The histogram frame from the samples the histogram scaler's point scaling
// reads. The scaler takes one source sample per output sample and plane
// (one-tap filters) and converts each output pixel from its samples alone;
// for planar YUV the picker takes those samples straight from the planes
// into a small frame of the output's size (4:2:2 as the scaler keeps chroma
// for RGB, or 4:4:4 where it keeps it per pixel), which a second scaler of
// one-tap filters at that size converts with the same steps. Point-scaling
// the whole decoded frame cost about a fifth more: most of either is waiting
// for the lines the decoder's threads wrote on other cores.
struct HistogramPicker {
  int source_width = 0;
  int source_height = 0;
  int source_format = -1;
  int out_width = 0;
  int out_height = 0;
  bool pickable = false;                                    // the scaler's samples can be picked from the planes
  int sample_bytes = 1;                                     // bytes a sample: 1, or 2 for 9 to 16 bits
  ffmpeg::Frame small;                                      // the picked samples at the output size
  RgbScaler convert;                                        // the small frame to RGB24 at its own size
  std::array<std::vector<std::uint32_t>, 3> columns, rows;  // source column and row of each small one, per plane
};

// The histogram frame of `frame` as packed RGB24 (width × 3 bytes a row)
// in `out`: the bytes of `scaler`, the histogram scaler, point-scaling the
// whole frame.
Status histogram_to_packed_rgb(HistogramPicker& picker, RgbScaler& scaler, const AVFrame& frame,
                               std::vector<std::uint8_t>& out);

// One sample's border finding and time.
struct StaticFeature {
  double time = 0.0;
  bool colour_present = false;
  std::uint8_t r = 0, g = 0, b = 0;
  bool solid = false;
};

struct DecodeStageState {
  RgbScaler sample_scaler;
  RgbScaler histogram_scaler;
  HistogramPicker histogram_picker;
  std::shared_ptr<FrameStore> frames = FrameStore::make();

  double next_sample_time = 0.0;
  double next_bucket_time = 0.0;
  std::optional<std::array<std::uint32_t, 64>> previous_histogram;
  std::vector<std::uint8_t> previous_small_frame;
  std::vector<std::uint8_t> small_frame_scratch;  // storage reused for the next small frame
  std::deque<double> distance_window;             // newest first
  std::uint64_t window_size = 2;
  double min_cut_spacing = 0.2;
  double last_cut_time = -std::numeric_limits<double>::infinity();
  bool scene_cut_pending = false;
  std::vector<double> scene_cut_times;
  std::vector<double> frame_times;
  std::optional<FrameBorder> border_cache;
  std::vector<InsetSample> border_insets;
  std::vector<StaticFeature> static_features;
  std::uint64_t solid_samples = 0;
  std::uint64_t solid_r_sum = 0, solid_g_sum = 0, solid_b_sum = 0;
  std::uint64_t frames_seen = 0;
  std::uint64_t histogram_count = 0;
  std::uint64_t samples_enqueued = 0;
  std::uint64_t peak_face_queue = 0;
  std::uint64_t peak_object_queue = 0;
  std::uint64_t peak_permits_in_flight = 0;  // frame permits taken and not yet given back, after each take
  std::uint64_t histogram_us = 0;
  std::uint64_t sample_scale_us = 0;
  std::uint64_t copy_rotate_us = 0;
  std::uint64_t border_us = 0;
  std::uint64_t border_analyses = 0;  // samples whose borders were measured rather than taken from the cache
  std::uint64_t queue_wait_us = 0;
};

// The initial state for a range, with its two scalers from the decoder's
// size and pixel format (failures: "Sample scaler: ", "Histogram scaler: ").
std::expected<DecodeStageState, VisionError> new_decode_stage_state(const DecodeRange& range, double frame_rate,
                                                                    int width, int height, int pixel_format);

// Where samples go once they hold a frame permit.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // Hands one sample on; false when the receiving side is gone (the frame
  // and the permit are let go then).
  virtual bool deliver(FrameRef frame, ObjectFramePermit permit) = 0;
  // Waiting jobs of the face and the object queue, right after a delivery.
  virtual std::pair<std::size_t, std::size_t> queue_lengths() const { return {0, 0}; }
};

// The pipeline's sink: a Base face job to the face queue, then the frame with
// its permit to the object base queue; each send waits while its queue is full.
class QueueSampleSink final : public SampleSink {
 public:
  QueueSampleSink(Sender<FaceJob> face_queue, Sender<ObjectWorkItem> object_queue)
      : face_(std::move(face_queue)), object_(std::move(object_queue)) {}
  bool deliver(FrameRef frame, ObjectFramePermit permit) override;
  std::pair<std::size_t, std::size_t> queue_lengths() const override { return {face_.len(), object_.len()}; }
  // Lets go of both senders (the end of the samples).
  void close() {
    face_.reset();
    object_.reset();
  }

 private:
  Sender<FaceJob> face_;
  Sender<ObjectWorkItem> object_;
};

struct DecodeEndpoints {
  SampleSink& sink;
  FramePermitPool& permits;
};

enum class FrameOutcome { Continue, Stop };
using FrameResult = std::expected<FrameOutcome, VisionError>;

// One decoded frame, in decoder order.
FrameResult process_decoded_frame(const DecodeRange& range, DecodeStageState& state, const AVFrame& frame,
                                  DecodeEndpoints& endpoints, const NativeJobCancelFlag& cancel,
                                  const NativeJobContext& context);

// 64 bins of (R ÷ 32) × 8 + (G ÷ 32) over a W × H RGB24 frame, or over
// packed RGB24 pixels.
std::array<std::uint32_t, 64> rg_histogram(const AVFrame& frame, std::uint32_t width, std::uint32_t height);
std::array<std::uint32_t, 64> rg_histogram(std::span<const std::uint8_t> packed);
// The sum of |a[i] − b[i]| over two buffers of n bytes.
std::uint64_t absolute_difference_sum(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
// One minus the correlation of two histograms; 0 when either is flat.
double histogram_distance(const std::array<std::uint32_t, 64>& a, const std::array<std::uint32_t, 64>& b);

}  // namespace hx::video
