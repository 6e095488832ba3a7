#pragma once
// File operations inside the project folders: the positioned chunk writes
// that stream exports and large data files to disk, whole-file writes and
// reads, copying an export out, removing a file or a project's folder, and
// the check of an audio path handed in for transcription.
//
// Every operation answers its value or one error text: the system's message
// for a failed call ("No such file or directory (os error 2)") or a message
// of our own ("failed to write whole buffer", "stream did not contain valid
// UTF-8"). Nothing is undone after a failure. No function holds a lock but
// the short one of the export name claims.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "core/pending_body.h"
#include "core/regular_file.h"
#include "core/result.h"

namespace hx::trovel {

using ByteSpan = std::span<const std::uint8_t>;

// A chunk's bytes: in memory, or a request body still unread, which is read
// piece by piece into a buffer of the writing thread's own and written as
// it comes, so each piece is still in the cache when it is written out. A
// body that fails part way leaves the pieces before it written and answers
// its error.
using ChunkBytes = std::variant<ByteSpan, PendingBody*>;

// The files of a project's exports and data folders are reached through
// descriptors of those folders, each opened without following a link (see
// folder_handles.h): a link in place of `data` or `exports` is refused with
// "Refusing a link in place of the project's exports folder." (or "data
// folder") and nothing outside the project is touched.

// Opens an export file (no link, no FIFO or device) with `flags`.
Result<UniqueFd> open_export_file(std::string_view project_id, std::string_view file_name, int flags);

// The metadata of an export file opened as above; a folder of that name
// answers its own metadata.
Result<struct stat> stat_export_entry(std::string_view project_id, std::string_view file_name);

// The whole export file.
Result<std::vector<std::uint8_t>> read_export_file(std::string_view project_id, std::string_view file_name);

// A running render's hold on the export file name it writes. While the
// claim lasts no other render takes the name, and the positioned writes,
// the removal and the finishing move of that name are refused ("The file
// <name> is still being written by a render."), so nothing but the render
// touches its file. Released when the claim ends.
class ExportNameClaim {
 public:
  ExportNameClaim() = default;
  // "Another render is already writing the file <name>." while the name of
  // the project is claimed.
  static Result<ExportNameClaim> take(std::string_view project_id, std::string_view file_name);
  ExportNameClaim(ExportNameClaim&& other) noexcept;
  ExportNameClaim& operator=(ExportNameClaim&& other) noexcept;
  ~ExportNameClaim();

  bool held() const { return held_; }
  const std::string& project_id() const { return project_id_; }
  const std::string& name() const { return file_name_; }

 private:
  void release();
  std::string project_id_, file_name_;
  bool held_ = false;
};

// Whether a render holds the name.
bool export_name_claimed(std::string_view project_id, std::string_view file_name);

// Removes an export file; one that is not there (nor its folder) counts as
// removed. A name a render holds is refused.
Status remove_export_file(std::string_view project_id, std::string_view file_name);

// Makes a new export file for reading and writing; a file (or anything) of
// that name already there is refused ("The file <name> is already in the
// exports folder."), so a render never writes into a file it did not make.
Result<UniqueFd> create_export_file(std::string_view project_id, std::string_view file_name);

// Removes the export file of that name only while it is still the file
// `fd` is open on (the same device and inode): a file that took the name
// since (or none) is left as it is.
Status remove_export_file_if_same(std::string_view project_id, std::string_view file_name, int fd);

// Writes one chunk of an export file at `offset`: creates the exports folder
// (even when the name is then refused), checks the name, opens the file
// without truncating it and writes the whole chunk there. An export file is
// never shortened: the muxer rewrites the file's start when it finishes, and
// bytes beyond the highest position written stay. A gap before `offset`
// reads as zeros. A name a render holds is refused.
Status write_export_file_bytes_at(std::string_view project_id, std::string_view file_name, std::uint64_t offset,
                                  ChunkBytes bytes);

// A render writes its export under the final name with this suffix and
// moves it to the final name only when the file is complete, so an export
// name never holds a part of a video.
inline constexpr std::string_view kPartialExportSuffix = ".partial";

// Moves a finished export from `partial_name` (which must end in
// `kPartialExportSuffix`) to `file_name` in the project's exports folder,
// after flushing it to disk. Both names are checked; the partial file must be
// a regular file (not a link); an existing file of the final name is never
// replaced ("Export file already exists: <name>"). A partial file a render
// still holds is refused.
Status finish_export_file(std::string_view project_id, std::string_view partial_name, std::string_view file_name);

// Removes the partial exports of every project folder that were last
// changed before `before`: what renders that never finished (the program
// was killed or crashed) left behind. Answers how many were removed.
std::size_t remove_stale_partial_exports(std::filesystem::file_time_type before);

// Writes one chunk of a data file: checks the name first, creates the data
// folder, and at offset 0 empties the file before writing, so a file sent
// in ascending chunks from 0 ends exactly where the last chunk ends.
Status write_project_data_bytes_at(std::string_view project_id, std::string_view file_name, std::uint64_t offset,
                                   ChunkBytes bytes);

// Writes a whole data file inside the project's data folder (made when
// missing): a temporary file beside it renamed over it, both reached
// through the folder's descriptor.
Status write_project_data_file(std::string_view project_id, std::string_view file_name, ByteSpan bytes);

// A data file as UTF-8 text, as `read_project_data_file_task` reads it.
Result<std::string> read_project_data_file(std::string_view project_id, std::string_view file_name);

// The whole file as bytes.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// The whole file as UTF-8 text; content that is not UTF-8 fails with
// "stream did not contain valid UTF-8". The body of the data-file read.
Result<std::string> read_project_data_file_task(const std::filesystem::path& path);

// Copies an open regular file onto `destination` (absolute), replacing a file
// there; missing folders of the destination are not created. A destination
// that is the source itself is refused, so the source is never changed.
Status copy_file_to(const UniqueFd& source, const std::filesystem::path& destination);
// The same for a file named by its path (no link, a regular file only).
Status copy_file_to(const std::filesystem::path& source, const std::filesystem::path& destination);

// Removes one file. A file that is not there (no such file) counts as
// removed; any other failure (a folder of that name, no permission) is
// reported.
Status remove_file_if_present(const std::filesystem::path& path);

// Removes a folder with everything below it, links removed as links. A
// folder that is not there counts as removed; any other failure is
// reported, and what was removed before it stays removed.
Status remove_folder_tree_if_present(const std::filesystem::path& folder);

// The canonical path of an existing regular file inside the projects root:
//   relative path                 "Audio path must be absolute."
//   root missing                  "Cannot resolve trovel projects root: <error>"
//   path missing or unreadable    "Invalid audio path: <error>"
//   outside the root (after links are resolved)
//                                 "Audio path is outside trovel project data."
//   not a regular file            "Audio file not found."
Result<std::filesystem::path> resolve_project_audio_path(std::string_view path);

}  // namespace hx::trovel
