/*
 * Serves the page's requests on a project's folders: each handler reads its input from the call,
 * hands the work to the trovel file layer or the storage repositories, and wraps the outcome in a
 * Reply. HX_TRY and HX_TRY_STATUS leave the handler at the first failure, so the order of the
 * lines decides what has already happened when an error is answered. Contents arrive as a JSON
 * string, as a whole raw body with plain headers, or as a positioned chunk whose percent-encoded
 * headers parse_raw_write_request decodes. The handlers keep no state between calls.
 */
#include "commands/trovel/data_commands.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/trovel/opener_access.h"
#include "commands/trovel/raw_write_request.h"
#include "core/whole_file.h"
#include "storage/database.h"
#include "storage/repository/export_publish_repository.h"
#include "storage/repository/export_repository.h"
#include "trovel/data/files.h"
#include "trovel/data/folder_handles.h"
#include "trovel/data/folders.h"

namespace hx::commands {
namespace fs = std::filesystem;

namespace {

Reply open_trovel_projects_dir(const Call& call) {
  auto root = HX_TRY(trovel::projects_root());
  HX_TRY_STATUS(trovel::create_folders(root));
  // Asked for only once the folder exists: without an opener the call fails, but the folder stays
  // created.
  auto* opener = HX_TRY(app_opener(call.app()));
  const std::string text = trovel::path_text(root);
  HX_TRY_STATUS(opener->open_path(text));
  return json::Json(text);
}

Reply ensure_trovel_project_data_dir(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  return json::Json(HX_TRY(trovel::ensure_project_data_dir(project_id)));
}

// Creates the folder when needed and then opens it. Unlike open_trovel_projects_dir, it answers
// nothing rather than the path.
Reply open_trovel_project_data_dir(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto folder = HX_TRY(trovel::ensure_project_data_dir(project_id));
  auto* opener = HX_TRY(app_opener(call.app()));
  HX_TRY_STATUS(opener->open_path(folder));
  return Answer{};
}

Reply write_trovel_project_data_file(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  auto contents = HX_TRY(call.args().req<std::string>("contents"));
  (void)HX_TRY(trovel::project_data_file_path(project_id, file_name));
  // The span borrows the bytes of `contents`, which must stay alive until the write returns. Its
  // length comes from the string's size, so a zero byte inside the text does not cut the file
  // short.
  HX_TRY_STATUS(trovel::write_project_data_file(
      project_id, file_name,
      trovel::ByteSpan(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size())));
  return Answer{};
}

// The whole body as one file; its headers are sent unencoded and used as
// they are.
Reply write_trovel_project_data_raw(const Call& call) {
  const Invocation& request = call.invocation();
  auto project_id = HX_TRY(read_plain_header(request, "x-trovel-project-id", "project id"));
  auto file_name = HX_TRY(read_plain_header(request, "x-trovel-file-name", "file name"));
  HX_TRY_STATUS(trovel::check_file_name(file_name));
  // Tested after both headers and the file name but before the project id, so a call with a JSON
  // body and a bad project id gets this message.
  if (!call.raw()) return fail("Expected a raw binary request body.");
  HX_TRY_STATUS(trovel::check_project_id(project_id));
  HX_TRY_STATUS(trovel::write_project_data_file(project_id, file_name, call.raw()->bytes));
  return Answer{};
}

Reply read_trovel_project_data_file(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  (void)HX_TRY(trovel::project_data_file_path(project_id, file_name));
  return json::Json(HX_TRY(trovel::read_project_data_file(project_id, file_name)));
}

Reply read_trovel_export_file_bytes(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto file_name = HX_TRY(call.args().req<std::string>("fileName"));
  (void)HX_TRY(trovel::export_file_path(project_id, file_name));
  // Kept out of HX_TRY so that a missing file can be answered with its name; other errors pass on
  // unchanged below.
  auto bytes = trovel::read_export_file(project_id, file_name);
  if (!bytes && bytes.error().is(ErrorKind::not_found))
    return fail(ErrorKind::not_found, fmt::format("Export file not found: {}", file_name));
  if (!bytes) return fail(bytes.error());
  return Answer::bytes(std::move(*bytes));
}

// The chunk's bytes: a body the window handed over unread is read piece by
// piece as it is written.
trovel::ChunkBytes chunk_bytes(const RawWriteRequest& request) {
  // Both forms point into the invocation and own nothing, so the result must be used up before the
  // call ends. When `unread` is set it wins, and `body` is ignored.
  if (request.unread) return request.unread;
  return request.body;
}

// Writes one chunk at the position given in its header. A header of "%34096" decodes to "4096" and
// "+4096" parses to the same number, so both write at 4096.
Reply write_trovel_export_file_bytes_at(const Call& call) {
  auto request = HX_TRY(parse_raw_write_request(call.invocation()));
  HX_TRY_STATUS(trovel::check_project_id(request.project_id));
  HX_TRY_STATUS(trovel::write_export_file_bytes_at(request.project_id, request.file_name, request.position,
                                                   chunk_bytes(request)));
  return Answer{};
}

// The counterpart of the export chunk write for the data folder. Headers and body are parsed
// before the project id is checked, so a malformed position is reported ahead of a bad id.
Reply write_trovel_project_data_bytes_at(const Call& call) {
  auto request = HX_TRY(parse_raw_write_request(call.invocation()));
  HX_TRY_STATUS(trovel::check_project_id(request.project_id));
  HX_TRY_STATUS(trovel::write_project_data_bytes_at(request.project_id, request.file_name, request.position,
                                                    chunk_bytes(request)));
  return Answer{};
}

// Deletes the project's export rows (their publishes first; two statements,
// none for a project without exports), then the project's whole folder. A
// database failure leaves the folder untouched.
Reply remove_trovel_project_data_dir(const Call& call) {
  auto project_id = HX_TRY(call.args().req<std::string>("projectId"));
  auto db = HX_TRY(call.db());
  HX_TRY_STATUS(trovel::check_project_id(project_id));
  // The rows are read first because the deletes work on export ids, while the request names only
  // the project.
  const auto rows = HX_TRY(storage::list_project_exports(*db, project_id));
  if (!rows.empty()) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.id);
    HX_TRY(storage::delete_export_publishes(*db, ids));
    HX_TRY(storage::delete_export(*db, ids));
  }
  // From here on the rows are already gone. If removing the folder fails, a repeated call finds no
  // rows, skips both deletes and goes straight to the folder.
  auto folder = HX_TRY(trovel::project_dir(project_id));
  HX_TRY_STATUS(trovel::remove_folder_tree_if_present(folder));
  return Answer{};
}

}  // namespace

// Binds the names the page calls to the handlers. The two positioned writes are registered as
// streamed because their bodies may arrive unread, which is the case chunk_bytes passes on.
void register_trovel_data_commands(CommandTable& table) {
  table.add_sync("open_trovel_projects_dir", open_trovel_projects_dir);
  table.add_sync("ensure_trovel_project_data_dir", ensure_trovel_project_data_dir);
  table.add_sync("write_trovel_project_data_file", write_trovel_project_data_file);
  table.add_sync("write_trovel_project_data_raw", write_trovel_project_data_raw);
  table.add_blocking("read_trovel_project_data_file", read_trovel_project_data_file);
  table.add_blocking("read_trovel_export_file_bytes", read_trovel_export_file_bytes);
  table.add_blocking("open_trovel_project_data_dir", open_trovel_project_data_dir);
  table.add_blocking("remove_trovel_project_data_dir", remove_trovel_project_data_dir);
  table.add_blocking_streamed("write_trovel_export_file_bytes_at", write_trovel_export_file_bytes_at);
  table.add_blocking_streamed("write_trovel_project_data_bytes_at", write_trovel_project_data_bytes_at);
}

}  // namespace hx::commands
