#pragma once
// Studio thumbnail packs: one JPEG thumbnail per second of a project video,
// 120 pixels high, built in one decoding pass and kept in the project data
// folder as three files under a fresh pack key:
//
//   clip-thumbnails-<key>.json     the index (pretty-printed JSON)
//   clip-thumbnails-<key>.ndjson   one {"t":…,"jpeg":"<Base64>"} line per frame
//   thumb-<key>-0000.jpg           the cover: the first frame's JPEG
//
// and a cache marker ".studio-thumbnails-v5-<fingerprint>.cache" holding the
// key of the pack built for that state of the video, so that asking again for
// an unchanged video answers the pack without decoding anything.
//
// The generator decodes on the calling thread and hands the scaled frames to
// four encoder workers (studio_thumbnail_worker.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/event_sink.h"
#include "video/ffmpeg/studio_thumbnail_worker.h"

namespace hx::video::ffmpeg {

inline constexpr const char* kStudioThumbnailsProgressEvent = "studio-thumbnails-progress";
inline constexpr int kStudioThumbnailIndexVersion = 5;

struct StudioThumbnailResult {
  std::string index_file_name;
  std::string pack_file_name;
  std::string video_file_name;
  // 1.0 for a new pack, the stored value for a reused one.
  double interval_sec = 1.0;
  std::uint64_t count = 0;
  std::uint32_t height = kThumbnailHeight;
};

// One entry of the index's `frames` list.
struct StudioThumbnailFrame {
  double t = 0.0;
  std::string file;
};

using SteadyClock = std::chrono::steady_clock;

// The throttle of one run's progress events.
struct ThumbnailProgress {
  bool emitted = false;
  std::uint32_t last_percent = 0;
  std::optional<SteadyClock::time_point> last_time;
  std::string project_id;
  // Without a sink no event is emitted.
  std::shared_ptr<platform::EventSink> sink;
  std::uint64_t total = 0;
  // The monotonic clock; steady_clock::now when empty.
  std::function<SteadyClock::time_point()> clock;
};

// Emits `studio-thumbnails-progress` ({projectId, done, total, ratio}) with
// done capped at total. Unless forced, an event is skipped when less than
// 50 ms have passed since the last one (or the clock went back) and, after a
// first event, when the whole percentage has not changed.
void emit_studio_thumbnails_progress(ThumbnailProgress& progress, std::uint64_t done, bool forced);

// "thumb-<key>-<position, at least 4 digits>.jpg"; position 0 is the cover.
std::string studio_thumbnail_frame_name(std::string_view pack_key, std::uint64_t position);
std::string studio_thumbnail_marker_name(std::string_view fingerprint);

// The pack key in a marker's text: a UUID in one of its standard forms with
// nothing around it, as 32 lowercase hexadecimal digits; none otherwise.
std::optional<std::string> parse_pack_key(std::string_view text);

// Builds, or finds already built, the pack of `video_file_name` (one plain
// file name in `data_dir`). With `force` a new pack is always built. Progress
// events carry `project_id`. Fails with one text.
Result<StudioThumbnailResult> generate_studio_thumbnails(const std::filesystem::path& data_dir,
                                                         const std::string& video_file_name, bool force,
                                                         std::shared_ptr<platform::EventSink> sink,
                                                         const std::string& project_id);

// As above with the progress clock given (tests drive the throttle with it).
Result<StudioThumbnailResult> generate_studio_thumbnails(const std::filesystem::path& data_dir,
                                                         const std::string& video_file_name, bool force,
                                                         std::shared_ptr<platform::EventSink> sink,
                                                         const std::string& project_id,
                                                         std::function<SteadyClock::time_point()> clock);

}  // namespace hx::video::ffmpeg
