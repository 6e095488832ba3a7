#pragma once
// The result of a finished analysis: frame size and devices, the sample
// counts, scene cuts and frame times, the frame rate, the solid background,
// the content rectangle inside letterbox bars, version tags and the run's
// counters and timings. The per-sample records went out in the progress
// messages and are not repeated.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "video/smart_crop/pipeline/analysis_run.h"

namespace hx::video {

inline constexpr std::string_view kTrackerVersion = "bytetrack-v2";
// A solid background needs at least this share of solid samples.
inline constexpr double kSolidBackgroundShare = 0.6;

struct RgbColor {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct ContentRect {
  float x = 0.0f, y = 0.0f, width = 1.0f, height = 1.0f;
};

struct AnalysisResult {
  VisionDevice face_device = VisionDevice::Cpu;
  VisionDevice object_device = VisionDevice::Cpu;
  VisionDevice pose_device = VisionDevice::Cpu;
  std::uint32_t frame_width = 0, frame_height = 0;
  std::uint64_t face_samples = 0, subject_samples = 0;
  std::vector<double> scene_cut_times;
  std::vector<double> frame_times;
  double source_frame_rate = 30.0;
  std::optional<RgbColor> solid_background;  // set when the background is solid
  std::vector<StaticFeature> static_features;
  ContentRect content;
  bool tracking = true;  // the tracker version is reported only then
  // The metrics in the record's order; every key ending in Ms is whole
  // milliseconds.
  std::vector<std::pair<std::string_view, std::uint64_t>> metrics;
  bool fast_decode = false;
};

// The average colour of the solid samples when at least 60 % of the samples
// are solid; none otherwise (and for no samples).
std::optional<RgbColor> solid_background_color(std::uint64_t samples, std::uint64_t solid, std::uint64_t r_sum,
                                               std::uint64_t g_sum, std::uint64_t b_sum);

// The picture area between the median top and bottom bars, as fractions of
// the analysed height (the sample height, or the sample width for quarter
// turns); the whole frame without insets or height.
ContentRect content_rect(const DecodeRange& range, std::span<const InsetSample> insets);

// Tells the page the analysis is complete ("complete", 100 %), then builds
// the result. A refused or cancelled "complete" message is the "cancelled"
// error and nothing is built.
std::expected<AnalysisResult, VisionError> assemble_analysis_result(AnalysisRunOutcome outcome, bool tracking,
                                                                    const NativeJobContext& context);

// The result message's payload, keys in ascending order.
json::Json analysis_result_payload(const AnalysisResult& result);

}  // namespace hx::video
