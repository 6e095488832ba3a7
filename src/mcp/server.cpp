/*
 * Joins each tool's argument reader, body and schema into one entry, and derives both the
 * published definitions and the route table from the same entries. Constructing McpServer creates
 * the shared environment first and then binds the tools to it. A routed call reads its arguments
 * into a parameter record, runs the body on that record and wraps the text it gets back.
 */
#include "mcp/server.h"

namespace hx::mcp {
namespace {

// Reader and Body are plain function pointers over the same record type P, so pairing a reader
// with a body for another record does not compile.
template <class P>
using Reader = Result<P> (*)(const Json&);
template <class P>
using Body = ToolText (*)(const ToolEnv&, const P&);

// Reads the arguments into the tool's parameter record and runs the body. A
// record that does not read is a protocol error; the body's own failure is a
// result marked as an error.
template <class P>
ToolCall bind(std::shared_ptr<const ToolEnv> env, Reader<P> reader, Body<P> body) {
  // The call holds its own share of the environment, so the database and announcer stay alive as
  // long as a router or a copied call still refers to them.
  return [env = std::move(env), reader, body](const Json& arguments, const RequestContext&) -> ToolOutcome {
    auto params = reader(arguments);
    if (!params) {
      return std::unexpected(
          RpcError{kInvalidParams, "failed to deserialize parameters: " + params.error().text, std::nullopt});
    }
    auto text = body(*env, *params);
    if (!text) return ToolResult{std::move(text.error().text), true};
    return ToolResult{std::move(*text), false};
  };
}

// Carries a factory instead of a finished call, which lets tool_definitions list the tools without
// a database.
struct ToolEntry {
  ToolDefinition definition;
  std::function<ToolCall(std::shared_ptr<const ToolEnv>)> make_call;
};

// P disappears from the type here: it is fixed inside the lambda, so tools with different
// parameter records fit in one vector.
template <class P>
ToolEntry entry(std::string_view name, std::string_view description, InputSchema schema, Reader<P> reader,
                Body<P> body) {
  return ToolEntry{
      ToolDefinition{std::string(name), std::string(description), std::move(schema)},
      [reader, body](std::shared_ptr<const ToolEnv> env) { return bind<P>(std::move(env), reader, body); }};
}

// Builds a fresh vector on each call, which is why both users may move the definitions out of it.
// The schemas inside are shared pointers, so repeated calls do not rebuild the documents.
std::vector<ToolEntry> tool_entries() {
  std::vector<ToolEntry> entries;
  entries.push_back(entry<ListExportsParams>(
      "list_exports",
      "List clip exports with status, pagination (skip/rows), and filters (status, hasTranscript). Defaults: "
      "incomplete, hasTranscript=true, sort=newest",
      list_exports_input_schema(), read_list_exports_params, list_exports));
  entries.push_back(entry<GetExportDetailsParams>(
      "get_export_details", "Get export details: transcript with timestamps and current title/description/hashtags",
      get_export_details_input_schema(), read_get_export_details_params, get_export_details));
  entries.push_back(entry<PatchExportSocialParams>(
      "patch_export_social_metadata",
      "Patch title, description, and hashtags. mode: overwrite (replace all) or fill_missing (only empty fields, "
      "default)",
      patch_export_social_input_schema(), read_patch_export_social_params, patch_export_social_metadata));
  entries.push_back(entry<ListProjectsParams>(
      "list_projects",
      "List trovel projects with transcript and AI clip counts. Pagination: skip/rows (default rows=20)",
      list_projects_input_schema(), read_list_projects_params, list_projects));
  entries.push_back(entry<ProjectIdParams>(
      "get_project_transcript",
      "Get project range transcript with word indices for AI clip picking. Use word.i as wordStartIdx/wordEndIdx in "
      "patch_ai_clips",
      project_id_input_schema(), read_project_id_params, get_project_transcript));
  entries.push_back(entry<ProjectIdParams>("get_ai_clips", "Get current AI clips for a project (word-index segments)",
                                           project_id_input_schema(), read_project_id_params, get_ai_clips));
  entries.push_back(entry<PatchAiClipsParams>(
      "patch_ai_clips",
      "Write AI clips from word-index segments. mode: overwrite (default, replace all) or append. Preview UI updates "
      "within ~0.5s when Generate with LLM tab is open \u2014 no login required",
      patch_ai_clips_input_schema(), read_patch_ai_clips_params, patch_ai_clips));
  return entries;
}

}  // namespace

std::vector<ToolDefinition> tool_definitions() {
  std::vector<ToolDefinition> out;
  for (auto& s : tool_entries()) out.push_back(std::move(s.definition));
  return out;
}

namespace {

// A route table with the seven tools working on `env`.
ToolRouter build_tool_router(std::shared_ptr<const ToolEnv> env) {
  ToolRouter router;
  for (auto& s : tool_entries()) {
    // `env` is passed as a copy of the pointer because the next round of the loop needs it again.
    ToolCall call = s.make_call(env);
    router.add(std::move(s.definition), std::move(call));
  }
  return router;
}

}  // namespace

// Members are initialised in declaration order, so env_ must stay declared before router_ in the
// class; otherwise the router would be built from a pointer that does not exist yet.
McpServer::McpServer(storage::Database db, ExportsChangedAnnouncer announce)
    : env_(std::make_shared<const ToolEnv>(ToolEnv{std::move(db), std::move(announce)})),
      router_(build_tool_router(env_)) {}

}  // namespace hx::mcp
