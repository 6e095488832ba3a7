/*
 * Follows detected boxes over time and gives each a lasting id. Each update moves all tracks to
 * the current time with a Kalman prediction, pairs them with strong detections and then with weak
 * ones, ages the tracks left over, opens new ones and lists the boxes to report. A track's mean
 * holds centre x, centre y, width over height, and height, followed by the velocities of these
 * four; the 8 × 8 covariance is stored row by row. The tracker carries tracks and the next id
 * between calls, and elapsed time is measured from each track's last call, so updates should come
 * in time order.
 */
#include "video/tracking/bytetrack.h"

#include <algorithm>
#include <cmath>

#include "video/tracking/linear_assignment.h"

namespace hx::video {
namespace {

constexpr float kHighScore = 0.6f;
constexpr float kLowScore = 0.1f;
// Both limits are costs of 1 minus overlap ratio: 0.9 accepts an overlap ratio down to 0.1, while
// 0.5 asks for at least 0.5.
constexpr float kFirstLimit = 0.9f;
constexpr float kSecondLimit = 0.5f;
constexpr float kNewTrackScore = 0.7f;
constexpr double kRemoveAfter = 1.2;
constexpr double kCoastFor = 0.9;
constexpr float kCoastIou = 0.5f;
// Velocities are per 0.2 of the caller's time, so an elapsed 0.4 is two steps.
constexpr double kTimeUnit = 0.2;
constexpr float kSizeFloor = 0.0001f;
constexpr float kPivotFloor = 1e-8f;
// Far above both limits yet finite, so the solver can still add it up.
constexpr float kForbidden = 1000.0f;

float sq(float x) { return x * x; }

// Overlap of a track box and a detection box: (intersection, union).
std::pair<float, float> overlap(const TrackBox& t, const TrackBox& d) {
  auto axis = [](float t0, float tl, float d0, float dl) {
    float o = std::min(t0 + tl, d0 + dl) - std::max(t0, d0);
    // std::max would pass a NaN first argument through, so it is turned into no overlap here.
    if (std::isnan(o)) return 0.0f;
    return std::max(o, 0.0f);
  };
  const float inter = axis(t[0], t[2], d[0], d[2]) * axis(t[1], t[3], d[1], d[3]);
  const float uni = d[2] * d[3] + t[2] * t[3] - inter;
  return {inter, uni};
}

float overlap_cost(const TrackBox& t, const TrackBox& d) {
  auto [inter, uni] = overlap(t, d);
  // Two boxes without area have a union of 0; they cost 1 like disjoint boxes instead of dividing
  // by zero.
  return uni > 0.0f ? 1.0f - inter / uni : 1.0f;
}

void predict(Track& track, double now) {
  // The step is held between 0.5 and 3: a repeated time still moves the track half a step, and a
  // gap of 5 time units moves it 3 steps rather than 25.
  const float dt = static_cast<float>(std::clamp((now - track.last_time) / kTimeUnit, 0.5, 3.0));
  for (int i = 0; i < 4; ++i) track.mean[i] += dt * track.mean[i + 4];
  Mat8 f{};
  for (int i = 0; i < 8; ++i) f[i * 8 + i] = 1.0f;
  // Adds dt times each velocity to its position. The same matrix and its transpose then carry the
  // covariance along, which ties position errors to velocity errors.
  for (int i = 0; i < 4; ++i) f[i * 8 + i + 4] = dt;
  Mat8 ft{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) ft[i * 8 + j] = f[j * 8 + i];
  track.covariance = kalman_mul8(kalman_mul8(f, track.covariance), ft);
  const float h = std::max(track.mean[3], kSizeFloor);
  // The noise grows with the box: a height of 0.4 gives deviations of 0.02 for position and 0.0025
  // for velocity. The aspect terms are fixed, as a ratio does not scale with height.
  const float p = sq(h / 20.0f), v = sq(h / 160.0f);
  const std::array<float, 8> noise{p, p, sq(0.01f), p, v, v, sq(0.00001f), v};
  for (int i = 0; i < 8; ++i) track.covariance[i * 8 + i] += noise[i];
  track.last_time = now;
  // Cleared for every track, so after matching these two fields speak of the current call alone.
  track.updated = false;
  track.detection_index.reset();
}

Track new_track(const TrackerDetection& d, double now, std::uint64_t id) {
  Track t;
  const float h = std::max(d.box[3], kSizeFloor);
  // A box of x 0.2, y 0.3, width 0.1 and height 0.4 becomes centre (0.25, 0.5), aspect 0.25 and
  // height 0.4, at rest.
  t.mean = {d.box[0] + d.box[2] / 2.0f, d.box[1] + d.box[3] / 2.0f, d.box[2] / h, h, 0, 0, 0, 0};
  // Twice the position deviation and ten times the velocity deviation used in predict, since one
  // box says nothing about movement.
  const float p = sq(2.0f * h / 20.0f), v = sq(10.0f * h / 160.0f);
  const std::array<float, 8> spread{p, p, sq(0.01f), p, v, v, sq(0.00001f), v};
  for (int i = 0; i < 8; ++i) t.covariance[i * 8 + i] = spread[i];
  t.label = d.label;
  t.source = d.source;
  t.detection_index = d.index;
  t.score = t.smoothed_score = d.score;
  t.hits = 1;
  t.updated = true;
  t.last_time = now;
  t.track_id = id;
  t.state = TrackState::New;
  return t;
}

// Gauss-Jordan inversion with partial pivoting; false when a pivot is too small.
bool invert4(std::array<float, 16> m, std::array<float, 16>& inv) {
  inv = {};
  for (int i = 0; i < 4; ++i) inv[i * 4 + i] = 1.0f;
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r)
      if (std::fabs(m[r * 4 + col]) > std::fabs(m[pivot * 4 + col])) pivot = r;
    // Written as a negation so that a NaN pivot fails too. On failure inv is left half worked and
    // must not be used.
    if (!(std::fabs(m[pivot * 4 + col]) >= kPivotFloor)) return false;
    if (pivot != col)
      for (int k = 0; k < 4; ++k) {
        // Row operations go to both matrices alike; once m has become the identity, inv holds the
        // inverse.
        std::swap(m[col * 4 + k], m[pivot * 4 + k]);
        std::swap(inv[col * 4 + k], inv[pivot * 4 + k]);
      }
    const float p = m[col * 4 + col];
    for (int k = 0; k < 4; ++k) {
      m[col * 4 + k] /= p;
      inv[col * 4 + k] /= p;
    }
    for (int r = 0; r < 4; ++r) {
      if (r == col) continue;
      const float factor = m[r * 4 + col];
      if (factor == 0.0f) continue;
      for (int k = 0; k < 4; ++k) {
        m[r * 4 + k] -= factor * m[col * 4 + k];
        inv[r * 4 + k] -= factor * inv[col * 4 + k];
      }
    }
  }
  return true;
}

}  // namespace

// The result is built in its own matrix, so a caller may assign it back to one of the inputs.
Mat8 kalman_mul8(const Mat8& a, const Mat8& b) {
  Mat8 out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < 8; ++k) sum += a[i * 8 + k] * b[k * 8 + j];
      out[i * 8 + j] = sum;
    }
  return out;
}

namespace {

// The box a track's state stands for, clamped into the frame.
TrackBox track_box(const Track& track) {
  const auto& m = track.mean;
  const float h = std::max(m[3], kSizeFloor);
  const float w = std::max(m[2] * h, kSizeFloor);
  // The edges are clamped, not the centre, so a box partly outside shrinks: centre 0.05 and width
  // 0.2 give 0 to 0.15.
  const float x0 = std::clamp(m[0] - w / 2.0f, 0.0f, 1.0f);
  const float y0 = std::clamp(m[1] - h / 2.0f, 0.0f, 1.0f);
  const float x1 = std::clamp(m[0] + w / 2.0f, 0.0f, 1.0f);
  const float y1 = std::clamp(m[1] + h / 2.0f, 0.0f, 1.0f);
  // A NaN state ends as a box of size 0, which costs 1 against every detection and so matches
  // none.
  auto size = [](float s) { return std::isnan(s) ? 0.0f : std::max(s, 0.0f); };
  return {x0, y0, size(x1 - x0), size(y1 - y0)};
}

// The Kalman update of one track with one detection.
void bytetrack_apply_detection(Track& track, double now, const TrackerDetection& detection) {
  const auto& b = detection.box;
  const float mh = std::max(b[3], kSizeFloor);
  // The detection is put in the same form as the first four state values, so the two can be
  // subtracted directly.
  const std::array<float, 4> z{b[0] + b[2] / 2.0f, b[1] + b[3] / 2.0f, b[2] / mh, mh};
  const float r = sq(std::max(track.mean[3], kSizeFloor) / 20.0f);
  const std::array<float, 4> noise{r, r, sq(0.1f), r};
  std::array<float, 16> s{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) s[i * 4 + j] = track.covariance[i * 8 + j];
  for (int i = 0; i < 4; ++i) s[i * 4 + i] += noise[i];
  std::array<float, 16> s_inv;
  if (!invert4(s, s_inv)) return;  // singular: the update is abandoned

  const Mat8& p = track.covariance;
  std::array<float, 32> gain{};  // 8 x 4: first four columns of P times S^-1
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += p[i * 8 + k] * s_inv[k * 4 + j];
      gain[i * 4 + j] = sum;
    }
  std::array<float, 4> innovation;
  for (int i = 0; i < 4; ++i) innovation[i] = z[i] - track.mean[i];
  // All eight values move: a detection has no velocity, but the covariance between position and
  // velocity turns a position error into a velocity correction.
  for (int i = 0; i < 8; ++i) {
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) sum += gain[i * 4 + k] * innovation[k];
    track.mean[i] += sum;
  }
  // p refers to the track's own covariance, so the subtraction works on a copy and is stored when
  // complete.
  Mat8 next = p;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += gain[i * 4 + k] * p[k * 8 + j];
      next[i * 8 + j] -= sum;
    }
  track.covariance = next;

  // After a gap the velocity guess is worth little, so the filtered position is pulled 65% of the
  // way to the detection. This has to run before lost_since is reset below.
  if (track.lost_since)
    for (int i = 0; i < 4; ++i) track.mean[i] = 0.65f * z[i] + 0.35f * track.mean[i];
  track.score = detection.score;
  // One weak score barely counts: 0.8 followed by a detection of 0.3 gives 0.7.
  track.smoothed_score = 0.2f * detection.score + 0.8f * track.smoothed_score;
  track.hits += 1;
  // The second match confirms a new track; a lost one already has two hits and is tracked again at
  // once.
  if (track.hits >= 2) track.state = TrackState::Tracked;
  track.last_time = now;
  track.lost_since.reset();
  track.updated = true;
  track.detection_index = detection.index;
  track.source = detection.source;
}

}  // namespace

// The pairs hold positions in tracks and detections, not in the candidate lists.
std::vector<std::pair<std::size_t, std::size_t>> bytetrack_match(const std::vector<Track>& tracks,
                                                                 const std::vector<std::size_t>& track_candidates,
                                                                 const std::vector<TrackerDetection>& detections,
                                                                 const std::vector<std::size_t>& detection_candidates,
                                                                 float limit) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  const std::size_t t_count = track_candidates.size(), d_count = detection_candidates.size();
  if (t_count == 0 || d_count == 0) return pairs;
  const std::size_t n = t_count + d_count;
  // The extra rows and columns stand for staying unmatched. With two tracks and three detections
  // the matrix is 5 × 5. At a limit of 0.9 a filler costs 0.91, so an allowed pair beats leaving
  // both sides alone, and leaving both alone (1.82) beats a forbidden pair.
  std::vector<float> costs(n * n, limit + 0.01f);
  for (std::size_t i = 0; i < t_count; ++i) {
    const Track& track = tracks[track_candidates[i]];
    const TrackBox tb = track_box(track);
    for (std::size_t j = 0; j < d_count; ++j) {
      const TrackerDetection& d = detections[detection_candidates[j]];
      float cell = kForbidden;
      if (d.label == track.label) {
        const float cost = overlap_cost(tb, d.box);
        if (cost <= limit) cell = cost;
      }
      costs[i * n + j] = cell;
    }
  }
  const auto assignment = solve_linear_assignment(costs, n);
  if (!assignment) return pairs;
  for (std::size_t i = 0; i < t_count; ++i) {
    const std::size_t j = (*assignment)[i];
    // Drops tracks assigned to a filler column, and any forbidden pair the solver still returned.
    if (j < d_count && costs[i * n + j] <= limit) pairs.emplace_back(track_candidates[i], detection_candidates[j]);
  }
  return pairs;
}

std::vector<TrackedBox> bytetrack_update(ByteTracker& tracker, double now,
                                         const std::vector<TrackerDetection>& detections) {
  auto& tracks = tracker.tracks;
  // Must come before matching, which compares each track's box at the current time with the
  // detections.
  for (Track& t : tracks) predict(t, now);

  std::vector<std::size_t> high, low;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const float s = detections[i].score;
    if (s >= kHighScore)
      high.push_back(i);
    else if (s >= kLowScore)
      low.push_back(i);
  }
  // Sized for the tracks that exist now; new ones are appended after the last loop that reads
  // these flags by track index.
  std::vector<char> track_matched(tracks.size(), 0), detection_matched(detections.size(), 0);

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].state != TrackState::Removed) candidates.push_back(i);
  for (auto [ti, di] : bytetrack_match(tracks, candidates, detections, high, kFirstLimit)) {
    bytetrack_apply_detection(tracks[ti], now, detections[di]);
    track_matched[ti] = detection_matched[di] = 1;
  }

  candidates.clear();
  // Weak detections can keep a confirmed track going, but they neither confirm a new track nor
  // bring back a lost one.
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (!track_matched[i] && tracks[i].state == TrackState::Tracked) candidates.push_back(i);
  for (auto [ti, di] : bytetrack_match(tracks, candidates, detections, low, kSecondLimit)) {
    bytetrack_apply_detection(tracks[ti], now, detections[di]);
    track_matched[ti] = detection_matched[di] = 1;
  }

  // A new track that misses its next call is dropped. A lost one keeps its first lost_since, so
  // its time runs from the first miss.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (track_matched[i]) continue;
    Track& t = tracks[i];
    if (t.state == TrackState::New) {
      t.state = TrackState::Removed;
    } else if (t.state == TrackState::Tracked) {
      t.state = TrackState::Lost;
      t.lost_since = now;
    }
  }

  for (std::size_t i : high) {
    // A strong detection between 0.6 and 0.7 can extend a track but not start one.
    if (detection_matched[i] || !(detections[i].score >= kNewTrackScore)) continue;
    tracks.push_back(new_track(detections[i], now, tracker.next_id++));
  }

  std::erase_if(tracks, [now](const Track& t) {
    if (t.state == TrackState::Removed) return true;
    if (!t.lost_since) return false;
    const double gone = now - *t.lost_since;
    // Removal comes later than the end of reporting: a track lost at 10.0 is reported until about
    // 10.9 and can be matched again until about 11.2.
    return std::isnan(gone) || gone > kRemoveAfter;
  });

  // Collected before the output loop, so a lost track is checked against all updated ones,
  // whatever their order.
  std::vector<TrackBox> fresh;
  for (const Track& t : tracks)
    if (t.state == TrackState::Tracked && t.updated) fresh.push_back(track_box(t));

  std::vector<TrackedBox> out;
  for (const Track& t : tracks) {
    if (t.state == TrackState::Tracked) {
      out.push_back({t.detection_index, t.label, track_box(t), t.track_id, t.source, t.smoothed_score, !t.updated});
    } else if (t.state == TrackState::Lost && t.lost_since && now - *t.lost_since <= kCoastFor) {
      const TrackBox tb = track_box(t);
      bool suppressed = false;
      for (const TrackBox& f : fresh) {
        // Labels are not compared: a lost box that overlaps an updated one by half or more is held
        // back even when their labels differ.
        auto [inter, uni] = overlap(tb, f);
        // The fresh box takes the role of the detection box here.
        if (uni > 0.0f && inter / uni >= kCoastIou) {
          suppressed = true;
          break;
        }
      }
      // A coasting box has no detection behind it, so it carries no index and half of its last
      // score.
      if (!suppressed) out.push_back({std::nullopt, t.label, tb, t.track_id, t.source, 0.5f * t.score, true});
    }
  }
  return out;
}

}  // namespace hx::video
