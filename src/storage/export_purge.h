#pragma once
// Removal of export rows that describe nothing any more: rows whose file is
// gone from the project's exports folder, and rows whose project is not a
// project of this workspace. Publish rows of a removed export go with it.
// Files are never touched: the purge deletes rows only.
//
// Both run at every start (in the background) and when the page asks. They
// must never wipe the library because the disk could not be seen: a row
// counts as missing only when its exports folder can be read and the file
// is not there; when the folder that holds every project cannot be read
// (Documents unresolvable, the projects folder gone or unreadable, an
// offline drive) the purge deletes nothing and fails with the reason.
//
// Between listing and deleting, other writers may save rows. A candidate's
// file is tested again just before the delete, and the delete removes only
// rows that are unchanged since they were listed (same id, project, file
// name and updated_at), so a row saved meanwhile survives. The export and
// publish deletes run in one transaction.
//
// The calls block; code on the task pool moves them to the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/database.h"

namespace hx::storage {

// The target of the purge's log lines (a fixed form that log readers match).
inline constexpr std::string_view kExportPurgeLogTarget = "app_lib::storage::export_cleanup";

enum class ExportFileState {
  // A regular file is there.
  Present,
  // The exports folder was read and the file is not there, or is no regular
  // file; also a row whose project id or file name can never form a path.
  Missing,
  // The file system could not answer (the exports folder is missing or
  // unreadable, a permission or device error): the row is kept.
  Unknown,
};

struct ExportFileCheck {
  ExportFileState state = ExportFileState::Unknown;
  // Why the answer is Unknown, for the warn line.
  std::string reason;
};

// How the purge sees the project folders (the trovel module implements it
// over the real folders).
class ExportFileProbe {
 public:
  virtual ~ExportFileProbe() = default;
  // Succeeds when the folder of every project can be read; otherwise the
  // reason, and the purge deletes nothing.
  virtual Status check_root() = 0;
  // After a successful check_root: true when the projects folder does not
  // exist yet (a first start), which leaves nothing to purge.
  virtual bool root_absent() const { return false; }
  // The state of one export's file.
  virtual ExportFileCheck check(std::string_view project_id, std::string_view file_name) = 0;
};

// Deletes the rows of the project (all projects without one) whose file is
// missing, with their publishes; answers the number of export rows deleted.
// Rows the probe cannot judge are kept and named in one warn line.
Result<std::uint64_t> purge_missing_exports(const Database& db, ExportFileProbe& probe,
                                            std::optional<std::string_view> project_id);

// Deletes the rows whose project_id is not the id of a local_projects row of
// project_type "trovel" (exact texts), with their publishes; answers the
// number of export rows deleted.
Result<std::uint64_t> purge_orphaned_exports(const Database& db);

}  // namespace hx::storage
