#pragma once
// The parameter records of the seven MCP tools, their readers and their input
// schemas (JSON Schema draft 2020-12).
//
// A reader takes the call's `arguments` and fails with the reader's message
// (record_reading.h), which the binding answers as "failed to deserialize
// parameters: <message>". Optional texts take null as absent; every other
// member with a default refuses null.
//
// The schemas are constant documents, built once per process on first use and
// shared by every tool definition that names them (get_project_transcript and
// get_ai_clips share that of ProjectIdParams). Their object members come out
// in ascending key order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "mcp/ai_clips.h"

namespace hx::mcp {

struct ProjectIdParams {
  std::string project_id;
};

struct ListProjectsParams {
  std::uint32_t rows = 20;
  std::uint32_t skip = 0;
};

struct PatchAiClipsParams {
  std::string project_id;
  std::vector<McpAiClipInput> clips;
  McpAiClipsPatchMode mode = McpAiClipsPatchMode::Overwrite;
};

enum class McpExportStatusFilter { Incomplete, Ready, Published, All };
enum class McpExportSort { Newest, Oldest };

struct ListExportsParams {
  std::optional<std::string> project_id;
  McpExportStatusFilter status = McpExportStatusFilter::Incomplete;
  bool has_transcript = true;
  std::uint32_t skip = 0;
  std::uint32_t rows = 20;
  McpExportSort sort = McpExportSort::Newest;
};

struct GetExportDetailsParams {
  std::string export_id;
};

enum class McpPatchMode { Overwrite, FillMissing };

struct PatchExportSocialParams {
  std::string export_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> hashtags;
  McpPatchMode mode = McpPatchMode::FillMissing;
};

Result<ProjectIdParams> read_project_id_params(const json::Json& args);
Result<ListProjectsParams> read_list_projects_params(const json::Json& args);
Result<PatchAiClipsParams> read_patch_ai_clips_params(const json::Json& args);
Result<ListExportsParams> read_list_exports_params(const json::Json& args);
Result<GetExportDetailsParams> read_get_export_details_params(const json::Json& args);
Result<PatchExportSocialParams> read_patch_export_social_params(const json::Json& args);

// "incomplete", "ready", "published", "all"
std::string_view export_status_name(McpExportStatusFilter status);

using InputSchema = std::shared_ptr<const json::Ordered>;

// The input schema of each parameter record.
InputSchema project_id_input_schema();
InputSchema list_projects_input_schema();
InputSchema patch_ai_clips_input_schema();
InputSchema list_exports_input_schema();
InputSchema get_export_details_input_schema();
InputSchema patch_export_social_input_schema();

// "https://json-schema.org/draft/2020-12/schema"
inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

}  // namespace hx::mcp
