/*
 * Trims a source range into the project's data folder: the cut goes to a uniquely named temporary,
 * a rename puts it in place, and only then is the range recorded. The studio clip entry point
 * forwards to prepare_studio_clip, which reads the trimmed file, so a trim has to come first.
 */
#include "video/ffmpeg/segment_trim.h"

#include <system_error>

#include "core/json.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "core/whole_file.h"
#include "video/ffmpeg/frames.h"

namespace hx::video::ffmpeg {
namespace {

namespace fs = std::filesystem;

// The compact record of a trim's range: {"clipEnd":E,"clipStart":S}, each a
// shortest round-trip number with a fraction part (3.0), null when not finite.
std::string trim_metadata_json(double start, double end) {
  json::Json record = json::Json::object();
  record["clipEnd"] = end;
  record["clipStart"] = start;
  return json::dump(record);
}

}  // namespace

Result<std::string> trim_segment_task(const fs::path& data_dir, std::string_view source_path, double start,
                                      double end) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(os_error_text(ec));

  const fs::path target = data_dir / kTrimmedClipFileName;
  // Kept in the target's own folder so the rename stays within one directory; the fresh uuid keeps
  // two trims running at once off the same temporary.
  const fs::path temp = data_dir / (std::string(kTrimmedClipFileName) + "." + uuid_v4() + ".part.mp4");
  const auto remove_temp = [&] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };

  if (auto cut = remux_segment(source_path, start, end, temp.string()); !cut) {
    remove_temp();
    return fail(std::move(cut.error()));
  }
  fs::rename(temp, target, ec);
  if (ec) {
    remove_temp();
    return fail("Cannot finalize trimmed segment: " + os_error_text(ec));
  }
  // Records the times as asked for, though the copy itself begins at the first video key packet in
  // the range.
  HX_TRY_STATUS(write_whole_file(data_dir / kTrimMetadataFileName, trim_metadata_json(start, end)));
  return utf8::lossy(target.native());
}

Result<StudioClip> studio_clip_task(const fs::path& data_dir, double start, double end) {
  return prepare_studio_clip(data_dir, start, end);
}

}  // namespace hx::video::ffmpeg
