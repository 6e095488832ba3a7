// Multi-object tracking of the ByteTrack kind: high-score detections are
// associated first, confirmed tracks that stay unmatched get a second chance
// against the low-score ones, and only confident leftovers start new tracks.
// Boxes are smoothed by a constant-velocity Kalman filter over
// (centre x, centre y, aspect, height); lost tracks coast for a short while.
// Pure computation: one tracker belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::video {

// Reported as the tracker's name in analysis results.
inline constexpr std::string_view kByteTrackName = "bytetrack-v2";

enum class TrackState : std::uint8_t { New = 0, Tracked = 1, Lost = 2, Removed = 3 };

// Boxes are (x, y, w, h) fractions of the frame, x, y the top-left corner.
using TrackBox = std::array<float, 4>;
using Mat8 = std::array<float, 64>;

struct TrackerDetection {
  std::string label;
  TrackBox box{};
  std::uint64_t index = 0;                 // position in the caller's list, handed back
  std::optional<std::string_view> source;  // a static name of the detector
  float score = 0.0f;
};

struct Track {
  std::optional<double> lost_since;
  std::optional<std::uint64_t> detection_index;
  std::string label;
  std::uint64_t track_id = 0;
  std::array<float, 8> mean{};  // cx, cy, a, h and their velocities per 0.2 s
  Mat8 covariance{};
  double last_time = 0.0;
  std::optional<std::string_view> source;
  float score = 0.0f;
  float smoothed_score = 0.0f;
  std::uint32_t hits = 0;
  bool updated = false;
  TrackState state = TrackState::New;
};

struct TrackedBox {
  std::optional<std::uint64_t> detection_index;  // absent on coasting boxes
  std::string label;
  TrackBox box{};
  std::uint64_t track_id = 0;
  std::optional<std::string_view> source;
  float score = 0.0f;
  bool predicted = false;
};

struct ByteTracker {
  std::vector<Track> tracks;
  std::uint64_t next_id = 1;
};

// One step at time `now` (seconds) with one sample's detections.
std::vector<TrackedBox> bytetrack_update(ByteTracker& tracker, double now,
                                         const std::vector<TrackerDetection>& detections);

// One association stage: pairs (index into tracks, index into detections).
std::vector<std::pair<std::size_t, std::size_t>> bytetrack_match(const std::vector<Track>& tracks,
                                                                 const std::vector<std::size_t>& track_candidates,
                                                                 const std::vector<TrackerDetection>& detections,
                                                                 const std::vector<std::size_t>& detection_candidates,
                                                                 float limit);

// Row-major 8 x 8 product, each element the plain sum over k.
Mat8 kalman_mul8(const Mat8& a, const Mat8& b);

}  // namespace hx::video
