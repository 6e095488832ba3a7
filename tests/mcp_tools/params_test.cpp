/*
 * Checks how tool arguments are turned into parameter structs, from both ends. Calls through the
 * server show which reason text and error code a bad argument gives, and direct calls to the
 * readers show the defaults and the alternative spellings they accept. Reading only checks shape
 * and number ranges; rules about the content of clips belong to a later step, which a failed read
 * never reaches.
 */
#include "seed.h"

#include "mcp/tool_params.h"

namespace hx::mcp::test {
namespace {

// Null and absent are different things here: a missing rows takes its default, while a null one is
// refused. Numbers are judged by how they are written, so 1e2 is a floating point value although
// it equals 100. 4294967296 is 2 to the power of 32, one more than a u32 can hold. Structs may
// also be given as arrays in field order: in [null,[[0]]] the label is null and the only segment
// has one element instead of two.
TEST(ToolBinding, ArgumentsThatDoNotReadAreInvalidParams) {
  ToolsDb t;
  seed_projects(t);
  struct Case {
    const char* tool;
    const char* arguments;  // "" for a call without arguments
    const char* reason;
  } cases[] = {
      {"get_ai_clips", "", "missing field `projectId`"},
      {"get_project_transcript", R"({"projectId":null})", "invalid type: null, expected a string"},
      {"list_projects", R"({"rows":20.0})", "invalid type: floating point `20.0`, expected u32"},
      {"list_projects", R"({"rows":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {"list_projects", R"({"rows":-1})", "invalid value: integer `-1`, expected u32"},
      {"list_projects", R"({"rows":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"list_projects", R"({"skip":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {"list_projects", R"("rows")", "invalid type: string \"rows\", expected struct ListProjectsParams"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":[],"mode":"replace"})",
       "unknown variant `replace`, expected `overwrite` or `append`"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":[],"mode":null})",
       "invalid type: null, expected string or map"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":[],"mode":{"append":null,"overwrite":null}})",
       "invalid value: map, expected map with a single key"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":[],"mode":{"append":1}})",
       "invalid type: integer `1`, expected unit"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":[{"segments":[{"wordStartIdx":-1,"wordEndIdx":2}]}]})",
       "invalid value: integer `-1`, expected u64"},
      {"patch_ai_clips", R"({"projectId":"p-alpha"})", "missing field `clips`"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":[{"label":"x"}]})", "missing field `segments`"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":[{"segments":[{"wordStartIdx":0}]}]})",
       "missing field `wordEndIdx`"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":"x"})", "invalid type: string \"x\", expected a sequence"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":[5]})",
       "invalid type: integer `5`, expected struct McpAiClipInput"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":[[null,[[0]]]]})",
       "invalid length 1, expected struct McpAiClipSegmentInput with 2 elements"},
      {"patch_ai_clips", R"({"projectId":"p-alpha","clips":[[null,[[0,1,2]]]]})",
       "invalid length 3, expected fewer elements in array"},
      {"patch_export_social_metadata", R"({"exportId":"e1","mode":"FILL_MISSING"})",
       "unknown variant `FILL_MISSING`, expected one of `overwrite`, `fillMissing`, `fill_missing`"},
      {"list_exports", R"({"status":null})", "invalid type: null, expected string or map"},
      {"list_exports", R"({"hasTranscript":null})", "invalid type: null, expected a boolean"},
      {"list_exports", R"({"rows":null})", "invalid type: null, expected u32"},
      {"list_exports", R"({"sort":"up"})", "unknown variant `up`, expected `newest` or `oldest`"},
      {"list_exports", R"({"status":"Ready"})",
       "unknown variant `Ready`, expected one of `incomplete`, `ready`, `published`, `all`"},
      {"get_export_details", "{}", "missing field `exportId`"},
  };
  for (const auto& c : cases) {
    int code = 0;
    // The reason is compared in full, because it is what tells the caller which field to correct.
    EXPECT_EQ(t.call_error(c.tool, c.arguments, &code), std::string("failed to deserialize parameters: ") + c.reason)
        << c.tool << " " << c.arguments;
    EXPECT_EQ(code, kInvalidParams);
  }
  // The clip checks never ran, so nothing was stored.
  EXPECT_EQ(t.record_text("trovel-clips", "p-alpha:ai"), kAlphaClips);
}

TEST(ToolBinding, UnknownToolNamesAreNotFound) {
  ToolsDb t;
  // Names match exactly, including case and a trailing blank. ping is a method of the protocol,
  // not a tool, so calling it as a tool fails as well.
  for (const char* name : {"List_projects", "list_projects ", "", "ping"}) {
    int code = 0;
    EXPECT_EQ(t.call_error(name, "{}", &code), "tool not found") << name;
    // An unknown tool shares its code with unreadable arguments, so only the text tells them
    // apart.
    EXPECT_EQ(code, kInvalidParams);
  }
}

TEST(ToolParams, DefaultsAndAcceptedForms) {
  // An empty object takes every default, including the narrowing ones: incomplete exports that
  // have a transcript.
  auto exports = read_list_exports_params(json::Json::object());
  ASSERT_TRUE(exports);
  EXPECT_EQ(exports->project_id, std::nullopt);
  EXPECT_EQ(exports->status, McpExportStatusFilter::Incomplete);
  EXPECT_TRUE(exports->has_transcript);
  EXPECT_EQ(exports->skip, 0u);
  EXPECT_EQ(exports->rows, 20u);
  EXPECT_EQ(exports->sort, McpExportSort::Newest);
  // projectId is optional, so null means the same as leaving it out, unlike for status or rows.
  EXPECT_EQ(read_list_exports_params(json::Json{{"projectId", nullptr}})->project_id, std::nullopt);

  // Unknown keys are ignored. A rows of 0 is kept as given by the reader; the listing is what
  // treats it as a request for one.
  auto projects = read_list_projects_params(json::Json{{"rows", 0}, {"unknown", {1, 2}}});
  ASSERT_TRUE(projects);
  EXPECT_EQ(projects->rows, 0u);
  EXPECT_EQ(projects->skip, 0u);

  // A mode can also be a map with the variant as its single key and null as its value.
  for (const char* mode : {R"("fillMissing")", R"("fill_missing")", R"({"fill_missing":null})"}) {
    auto p = read_patch_export_social_params(json::Json{{"exportId", "e"}, {"mode", json::Json::parse(mode)}});
    ASSERT_TRUE(p) << mode;
    EXPECT_EQ(p->mode, McpPatchMode::FillMissing);
  }
  auto social = read_patch_export_social_params(json::Json{{"exportId", "e"}, {"title", ""}, {"hashtags", nullptr}});
  ASSERT_TRUE(social);
  EXPECT_EQ(social->mode, McpPatchMode::FillMissing);
  // An empty text stays distinct from null, since overwrite clears a field for the first and
  // leaves it alone for the second.
  EXPECT_EQ(social->title, std::optional<std::string>(""));
  EXPECT_EQ(social->hashtags, std::nullopt);

  // Covers a segment in array form, an unknown key inside a clip, a null label and empty segment
  // lists, all of which the reader accepts.
  auto clips = read_patch_ai_clips_params(json::Json::parse(
      R"({"projectId":"p","clips":[{"segments":[[1,2]],"x":1},{"label":null,"segments":[]},{"label":" a ","segments":[]}]})"));
  ASSERT_TRUE(clips) << clips.error().text;
  EXPECT_EQ(clips->mode, McpAiClipsPatchMode::Overwrite);
  ASSERT_EQ(clips->clips.size(), 3u);
  EXPECT_EQ(clips->clips[0].label, std::nullopt);
  EXPECT_EQ(clips->clips[0].segments[0].word_start_idx, 1u);
  EXPECT_EQ(clips->clips[0].segments[0].word_end_idx, 2u);
  EXPECT_EQ(clips->clips[1].label, std::nullopt);
  EXPECT_EQ(clips->clips[2].label, std::optional<std::string>(" a "));  // trimmed only when clips are built
  // The largest u64 must survive without passing through a double, which would round it. The start
  // lies beyond the end here, and the reader does not object.
  auto index = read_ai_clip_segment_input(json::Json{{"wordStartIdx", 18446744073709551615ull}, {"wordEndIdx", 0}});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->word_start_idx, 18446744073709551615ull);
}

}  // namespace
}  // namespace hx::mcp::test
