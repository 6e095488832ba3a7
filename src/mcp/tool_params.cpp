/*
 * Reads the JSON arguments of each tool into a typed parameter record, and builds the schema that
 * describes those arguments to clients. A reader starts from a default-constructed record and
 * gives read_record a table of member names, required flags and setters, so omitted members keep
 * the struct's initialisers. The schemas are assembled separately from small builders and finished
 * by input_schema. Nothing derives one side from the other, so a changed member, default or
 * accepted name has to be edited in the record, its reader and its schema.
 */
#include "mcp/tool_params.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "mcp/protocol/jsonrpc.h"
#include "mcp/record_reading.h"

namespace hx::mcp {
namespace {

// A function-local static is initialised once even when threads race to the first call, and is
// only read afterwards, so the returned reference stays valid. Names match exactly: "Append" is
// refused.
const EnumNames<McpAiClipsPatchMode>& ai_clips_patch_mode_names() {
  static const EnumNames<McpAiClipsPatchMode> names{
      {{"overwrite", McpAiClipsPatchMode::Overwrite}, {"append", McpAiClipsPatchMode::Append}}};
  return names;
}

// Two spellings lead to FillMissing, while the schema publishes only fill_missing. A refusal lists
// all three names in this order.
const EnumNames<McpPatchMode>& patch_mode_names() {
  static const EnumNames<McpPatchMode> names{{{"overwrite", McpPatchMode::Overwrite},
                                              {"fillMissing", McpPatchMode::FillMissing},
                                              {"fill_missing", McpPatchMode::FillMissing}}};
  return names;
}

// export_status_name holds the reverse mapping, so a new status needs a line in both, and in the
// schema's list.
const EnumNames<McpExportStatusFilter>& status_names() {
  static const EnumNames<McpExportStatusFilter> names{{{"incomplete", McpExportStatusFilter::Incomplete},
                                                       {"ready", McpExportStatusFilter::Ready},
                                                       {"published", McpExportStatusFilter::Published},
                                                       {"all", McpExportStatusFilter::All}}};
  return names;
}

const EnumNames<McpExportSort>& sort_names() {
  static const EnumNames<McpExportSort> names{{{"newest", McpExportSort::Newest}, {"oldest", McpExportSort::Oldest}}};
  return names;
}

// The returned function keeps a reference to `target`, so it may only be called while the record
// being filled is alive. When the reader fails, the function returns before the assignment and the
// target keeps its default.
template <class E>
std::function<Status(const Json&)> into_enum(E& target, Result<E> (*reader)(const Json&)) {
  return [&target, reader](const Json& v) -> Status {
    target = HX_TRY(reader(v));
    return ok();
  };
}

// ---- Schemas ----

Json text_schema() { return Json{{"type", "string"}}; }
// Null is listed because into_optional_text reads it as absent.
Json optional_text_schema() { return Json{{"type", Json::array({"string", "null"})}}; }
Json u32_schema() { return Json{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}; }
Json index_schema() { return Json{{"type", "integer"}, {"format", "uint"}, {"minimum", 0}}; }
// The reference resolves from the document root, so `name` must be a key of the `defs` given to
// input_schema: "McpExportSort" becomes "#/$defs/McpExportSort".
Json ref_schema(std::string_view name) { return Json{{"$ref", fmt::format("#/$defs/{}", name)}}; }
// Takes and returns the schema by value so that calls nest: with(with(u32_schema(), "default", 0),
// "description", "…") gives one object with both keys added. A key already present is replaced.
Json with(Json schema, std::string_view key, Json value) {
  schema[std::string(key)] = std::move(value);
  return schema;
}

// Serves enumerations whose names each need their own description; string_enum gives a bare list
// of names.
Json one_of(std::initializer_list<std::pair<const char*, const char*>> variants) {
  Json list = Json::array();
  for (const auto& [name, description] : variants) {
    list.push_back(Json{{"type", "string"}, {"const", name}, {"description", description}});
  }
  return Json{{"oneOf", std::move(list)}};
}

Json string_enum(std::initializer_list<const char*> names) {
  Json list = Json::array();
  for (const char* n : names) list.push_back(n);
  return Json{{"type", "string"}, {"enum", std::move(list)}};
}

Json object_schema(Json properties, std::vector<std::string> required) {
  Json o{{"type", "object"}, {"properties", std::move(properties)}};
  // A record without required members gets no `required` key at all, as with ListProjectsParams.
  if (!required.empty()) o["required"] = std::move(required);
  return o;
}

// Why a schema is no tool input, or nothing when its root is an object schema.
std::optional<std::string> input_schema_fault(const Json& schema) {
  auto it = schema.find("type");
  if (it == schema.end()) return "the root has no `type`";
  // Tested before the comparison so that the last message can take the value as a string.
  if (!it->is_string()) return fmt::format("the root `type` is not a text but {}", it->dump());
  if (*it != "object") return fmt::format("the root `type` is \"{}\", not \"object\"", it->get<std::string>());
  return std::nullopt;
}

// The published form of a record's schema: `$schema` added, root `title` and
// `description` left out. A record whose schema is not an object schema is a
// fault of this program, not of any input, so it stops the program.
InputSchema input_schema(std::string_view record, Json root, Json defs = Json::object()) {
  root["$schema"] = std::string(kDraft202012);
  if (!defs.empty()) root["$defs"] = std::move(defs);
  // Only the root's own keys go. The `title` and `description` members of PatchExportSocialParams
  // sit under `properties` and are kept, as are the descriptions of single members.
  root.erase("title");
  root.erase("description");
  // tool_entries asks for every input schema, so a fault here shows as soon as the definitions or
  // a server are built, not at the first call of the tool concerned.
  if (auto fault = input_schema_fault(root)) {
    // The precision form is needed because a string_view need not end in a null character.
    std::fprintf(stderr, "Invalid input schema for `%.*s`: %s\n", static_cast<int>(record.size()), record.data(),
                 fault->c_str());
    std::abort();
  }
  return std::make_shared<const json::Ordered>(to_ordered(root));
}

// These wrappers exist because into_enum takes a plain function pointer, which the member function
// EnumNames::read cannot be passed as.
Result<McpAiClipsPatchMode> read_ai_clips_patch_mode(const Json& value) {
  return ai_clips_patch_mode_names().read(value);
}
Result<McpPatchMode> read_patch_mode(const Json& value) { return patch_mode_names().read(value); }
Result<McpExportStatusFilter> read_export_status_filter(const Json& value) { return status_names().read(value); }
Result<McpExportSort> read_export_sort(const Json& value) { return sort_names().read(value); }

}  // namespace

std::string_view export_status_name(McpExportStatusFilter status) {
  switch (status) {
    case McpExportStatusFilter::Incomplete: return "incomplete";
    case McpExportStatusFilter::Ready: return "ready";
    case McpExportStatusFilter::Published: return "published";
    case McpExportStatusFilter::All: return "all";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets compilers
  // warn when a new status has no case.
  return "all";
}

Result<ProjectIdParams> read_project_id_params(const Json& args) {
  ProjectIdParams p;
  // The setters refer to members of the local `p`, and read_record runs them before it returns. On
  // failure the half-filled `p` is discarded with this function.
  HX_TRY_STATUS(read_record(args, "struct ProjectIdParams", {{"projectId", true, into(p.project_id)}}));
  return p;
}

Result<ListProjectsParams> read_list_projects_params(const Json& args) {
  ListProjectsParams p;
  // The table order is also the order of the array form: [50, 10] means rows 50 and skip 10. In
  // ListExportsParams skip comes before rows, so reordering a table changes what such calls mean.
  HX_TRY_STATUS(
      read_record(args, "struct ListProjectsParams", {{"rows", false, into(p.rows)}, {"skip", false, into(p.skip)}}));
  return p;
}

Result<PatchAiClipsParams> read_patch_ai_clips_params(const Json& args) {
  PatchAiClipsParams p;
  // into_list assigns the clips only after each one has read, so one bad clip fails the whole
  // call. An empty array passes here, while a missing `clips` does not.
  HX_TRY_STATUS(read_record(args, "struct PatchAiClipsParams",
                            {{"projectId", true, into(p.project_id)},
                             {"clips", true, into_list(p.clips, read_ai_clip_input)},
                             {"mode", false, into_enum(p.mode, read_ai_clips_patch_mode)}}));
  return p;
}

Result<ListExportsParams> read_list_exports_params(const Json& args) {
  ListExportsParams p;
  // No member is required, so {} asks for the 20 newest incomplete exports that have a transcript.
  HX_TRY_STATUS(read_record(args, "struct ListExportsParams",
                            {{"projectId", false, into_optional_text(p.project_id)},
                             {"status", false, into_enum(p.status, read_export_status_filter)},
                             {"hasTranscript", false, into(p.has_transcript)},
                             {"skip", false, into(p.skip)},
                             {"rows", false, into(p.rows)},
                             {"sort", false, into_enum(p.sort, read_export_sort)}}));
  return p;
}

Result<GetExportDetailsParams> read_get_export_details_params(const Json& args) {
  GetExportDetailsParams p;
  HX_TRY_STATUS(read_record(args, "struct GetExportDetailsParams", {{"exportId", true, into(p.export_id)}}));
  return p;
}

Result<PatchExportSocialParams> read_patch_export_social_params(const Json& args) {
  PatchExportSocialParams p;
  // A text given as null and one left out both end as an empty optional and cannot be told apart
  // later.
  HX_TRY_STATUS(read_record(args, "struct PatchExportSocialParams",
                            {{"exportId", true, into(p.export_id)},
                             {"title", false, into_optional_text(p.title)},
                             {"description", false, into_optional_text(p.description)},
                             {"hashtags", false, into_optional_text(p.hashtags)},
                             {"mode", false, into_enum(p.mode, read_patch_mode)}}));
  return p;
}

InputSchema project_id_input_schema() {
  static const InputSchema schema =
      input_schema("ProjectIdParams", object_schema(Json{{"projectId", text_schema()}}, {"projectId"}));
  return schema;
}

InputSchema list_projects_input_schema() {
  static const InputSchema schema = input_schema(
      "ListProjectsParams",
      object_schema(Json{{"rows", with(u32_schema(), "default", 20)}, {"skip", with(u32_schema(), "default", 0)}}, {}));
  return schema;
}

InputSchema patch_ai_clips_input_schema() {
  // The lambda is called on the spot, so the document can be put together in several statements
  // and still initialise a const static once.
  static const InputSchema schema = [] {
    Json defs;
    // Clips refer to segments by name, so both definitions must stand side by side in the root's
    // `$defs`.
    defs["McpAiClipSegmentInput"] = object_schema(
        Json{{"wordStartIdx", index_schema()}, {"wordEndIdx", index_schema()}}, {"wordStartIdx", "wordEndIdx"});
    defs["McpAiClipInput"] =
        object_schema(Json{{"label", with(optional_text_schema(), "default", nullptr)},
                           {"segments", Json{{"type", "array"}, {"items", ref_schema("McpAiClipSegmentInput")}}}},
                      {"segments"});
    defs["McpAiClipsPatchMode"] = one_of({{"overwrite", "Replace the full AI clip set (default)."},
                                          {"append", "Append clips after existing AI clips."}});
    Json properties{{"projectId", text_schema()},
                    {"clips", Json{{"type", "array"}, {"items", ref_schema("McpAiClipInput")}}},
                    {"mode", ref_schema("McpAiClipsPatchMode")}};
    return input_schema("PatchAiClipsParams", object_schema(std::move(properties), {"projectId", "clips"}),
                        std::move(defs));
  }();
  return schema;
}

InputSchema list_exports_input_schema() {
  static const InputSchema schema = [] {
    Json defs;
    defs["McpExportStatusFilter"] = string_enum({"incomplete", "ready", "published", "all"});
    defs["McpExportSort"] = string_enum({"newest", "oldest"});
    // Draft 2020-12 allows a `description` beside a `$ref`; drafts up to 7 ignored such
    // neighbours.
    Json properties{
        {"projectId", with(optional_text_schema(), "description", "Optional project id filter")},
        {"status", with(ref_schema("McpExportStatusFilter"), "description",
                        "Filter by status: incomplete (default), ready, published, or all")},
        {"hasTranscript",
         Json{{"type", "boolean"}, {"default", true}, {"description", "Filter by transcript presence (default true)"}}},
        {"skip", with(with(u32_schema(), "default", 0), "description", "Number of rows to skip (default 0)")},
        {"rows", with(with(u32_schema(), "default", 20), "description", "Page size (default 20)")},
        {"sort", with(ref_schema("McpExportSort"), "description", "Sort order: newest (default) or oldest")}};
    return input_schema("ListExportsParams", object_schema(std::move(properties), {}), std::move(defs));
  }();
  return schema;
}

InputSchema get_export_details_input_schema() {
  static const InputSchema schema =
      input_schema("GetExportDetailsParams", object_schema(Json{{"exportId", text_schema()}}, {"exportId"}));
  return schema;
}

InputSchema patch_export_social_input_schema() {
  static const InputSchema schema = [] {
    Json defs;
    defs["McpPatchMode"] = one_of({{"overwrite", "Replace existing title/description/hashtags with provided values."},
                                   {"fill_missing", "Only write fields that are currently empty (default)."}});
    Json properties{{"exportId", text_schema()},
                    {"title", optional_text_schema()},
                    {"description", optional_text_schema()},
                    {"hashtags", optional_text_schema()},
                    {"mode", ref_schema("McpPatchMode")}};
    return input_schema("PatchExportSocialParams", object_schema(std::move(properties), {"exportId"}), std::move(defs));
  }();
  return schema;
}

}  // namespace hx::mcp
