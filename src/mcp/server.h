#pragma once
// The MCP server of both programs: the seven tools over the shared database,
// their definitions and the route table that `handle_mcp_request` serves.
//
//   McpServer server(db, announce);          // one per MCP session
//   auto answer = handle_mcp_request(server.router(), request, session);
//
// The desktop program passes an announcer that emits "trovel-exports-changed"
// in-process; halvex-mcp passes one that posts the notice to the desktop
// program's loopback port. Without one a change is announced nowhere.
//
// Tool calls block on the database; transports run them off their I/O
// threads. The route table is read-only once built, so calls need no lock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mcp/protocol/request_handler.h"
#include "mcp/tool_params.h"
#include "storage/database.h"
#include "storage/models/trovel_export.h"
#include "trovel/exports_notify/exports_changed.h"

namespace hx::mcp {

// Announces an export-change notice (reason "mcp"); it must not throw and its
// failures are its own: the desktop program emits the event in-process
// (trovel::emit_exports_changed), halvex-mcp posts it in the background
// (post_exports_changed_in_background).
using ExportsChangedAnnouncer = std::function<void(const trovel::TrovelExportsChangedEvent&)>;

// What the tool bodies work with.
struct ToolEnv {
  storage::Database db;
  ExportsChangedAnnouncer announce;
};

// A tool body's outcome: its JSON text, or its error text.
using ToolText = Result<std::string>;

ToolText list_projects(const ToolEnv& env, const ListProjectsParams& params);
ToolText get_project_transcript(const ToolEnv& env, const ProjectIdParams& params);
ToolText get_ai_clips(const ToolEnv& env, const ProjectIdParams& params);
ToolText patch_ai_clips(const ToolEnv& env, const PatchAiClipsParams& params);
ToolText list_exports(const ToolEnv& env, const ListExportsParams& params);
ToolText get_export_details(const ToolEnv& env, const GetExportDetailsParams& params);
ToolText patch_export_social_metadata(const ToolEnv& env, const PatchExportSocialParams& params);

// The formats the export tools see: "tiktok", "youtube", "vertical-short",
// "youtube-shorts" (exact).
bool is_short_form_format(std::string_view format_id);

// The export when there is one of a short-form format, else "Export not
// found: <export_id>" (a missing export and one of another format alike).
Result<storage::TrovelExportModel> ensure_short_form_export(std::optional<storage::TrovelExportModel> found,
                                                            std::string_view export_id);

// The seven tools: name, description and input schema, in the order they are
// added to a route table. The tools catalog lists the same definitions.
std::vector<ToolDefinition> tool_definitions();

class McpServer {
 public:
  explicit McpServer(storage::Database db, ExportsChangedAnnouncer announce = {});

  const ToolRouter& router() const { return router_; }
  const storage::Database& database() const { return env_->db; }

 private:
  std::shared_ptr<const ToolEnv> env_;
  ToolRouter router_;
};

}  // namespace hx::mcp
