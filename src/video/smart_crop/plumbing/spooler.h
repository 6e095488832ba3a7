#pragma once
// The spooler thread of an analysis: it creates the run's spool folder and
// its two files, writes every finished sample result as one line in arrival
// order, and once both policies have let go of the spool channel flushes both
// files and hands back the file set.
//
// The spool folder is `halvex-vision/<uuid>` in the temporary folder, which
// every user of the machine can write to: `halvex-vision` is made with mode
// 0700 and must be a directory of this user (not a link); the run folder is
// made exclusively and the files with O_EXCL | O_NOFOLLOW, owner-only.
// A spooler that ends with an error (its own, or one a policy sent) removes
// the folder before it returns: the files hold what the user's video shows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "video/smart_crop/plumbing/spool_lines.h"
#include "video/smart_crop/vision_error.h"

namespace hx::video {

inline constexpr std::string_view kSpoolRootName = "halvex-vision";
inline constexpr std::string_view kFaceSpoolName = "faces.ndjson";
inline constexpr std::string_view kObjectSpoolName = "objects.ndjson";
inline constexpr std::size_t kSpoolBufferSize = 8192;

// A finished face result, a finished object result (each written as it
// comes), or the error of a policy that stopped.
using SpoolMessage = std::variant<SpoolFaceResult, SpoolObjectResult, VisionError>;

// Removes the folder holding `spool_file` with everything in it; nothing
// when it is already gone. Never fails.
void remove_analysis_spool_dir(const std::filesystem::path& spool_file);

// The written spool files. Owns the folder: discarding the set removes it.
class SpoolFileSet {
 public:
  SpoolFileSet() = default;
  SpoolFileSet(std::filesystem::path faces, std::filesystem::path objects)
      : faces_path(std::move(faces)), objects_path(std::move(objects)) {}
  SpoolFileSet(SpoolFileSet&& other) noexcept { *this = std::move(other); }
  SpoolFileSet& operator=(SpoolFileSet&& other) noexcept;
  SpoolFileSet(const SpoolFileSet&) = delete;
  SpoolFileSet& operator=(const SpoolFileSet&) = delete;
  ~SpoolFileSet() { discard(); }

  // Removes the folder (again: removal is idempotent) and lets go of the paths.
  void discard();

  std::filesystem::path faces_path;
  std::filesystem::path objects_path;
  std::uint64_t face_results = 0;
  std::uint64_t object_results = 0;
  std::uint64_t face_results_with_faces = 0;
  std::uint64_t object_results_with_poses = 0;
};

using SpoolerOutcome = std::expected<SpoolFileSet, VisionError>;

// The spooler thread's body, in the user's temporary folder.
SpoolerOutcome run_analysis_spooler(Receiver<SpoolMessage> messages);
// The same below a given temporary folder.
SpoolerOutcome run_analysis_spooler_in(Receiver<SpoolMessage> messages, const std::filesystem::path& temp_dir);

}  // namespace hx::video
