/*
 * Builds the JSON catalog that presents the MCP tools by section, each with an example call and
 * its result. build_tools_catalog takes the registered definitions, pairs each with the literals
 * of tool_examples, and files the finished entries under the fixed table of sections. The tool
 * name is the one link between these three sources, so a rename has to be made in all of them. The
 * examples are constants, not output of the tools, and have to be kept in step with the tools by
 * hand.
 */
#include "mcp/tools_catalog.h"

#include <algorithm>
#include <array>
#include <vector>

#include "mcp/protocol/jsonrpc.h"
#include "mcp/server.h"

namespace hx::mcp {
namespace {

using json::Json;
using json::Ordered;

// Holds views only and owns no text. The table below fills it from string literals, which live as
// long as the program; a view of a temporary string would dangle.
struct Section {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  std::vector<std::string_view> tools;
};

const std::array<Section, 2>& sections() {
  // Built once, on the first call, and shared by later ones. The order written here is the order
  // of the sections and of the tools within them in the finished catalog.
  static const std::array<Section, 2> list = {
      Section{"clipping",
              "Clipping",
              "Pick AI clips from project transcripts using word indices.",
              {"list_projects", "get_project_transcript", "get_ai_clips", "patch_ai_clips"}},
      Section{"publish",
              "Publish",
              "Fill social metadata (title, description, hashtags) on exported clips.",
              {"list_exports", "get_export_details", "patch_export_social_metadata"}},
  };
  return list;
}

// Shared by get_ai_clips and patch_ai_clips, so both show the same output shape. The clip has a
// single segment, so its own startSec and endSec repeat that segment's 0.0 and 32.5.
Json ai_clips_example() {
  return Json{
      {"clips",
       Json::array({Json{
           {"endSec", 32.5},
           {"index", 0},
           {"label", "Hook"},
           {"segments",
            Json::array({Json{
                {"endSec", 32.5}, {"orderIndex", 0}, {"startSec", 0.0}, {"wordEndIdx", 84}, {"wordStartIdx", 0}}})},
           {"startSec", 0.0}}})},
      {"projectId", "proj-abc-123"}};
}

// The catalog's own instructions (shorter than the server's).
std::string_view catalog_instructions_text() {
  // The adjacent literals are joined into one text, so the space that ends a piece is what
  // separates its last word from the next piece.
  return "Halvex MCP (local SQLite, no login). Clipping: list_projects \u2192 get_project_transcript \u2192 "
         "patch_ai_clips. Publish: list_exports \u2192 get_export_details \u2192 patch_export_social_metadata. Prefer "
         "stdio transport in Cursor (not HTTP URL).";
}

}  // namespace

// Compares the name exactly, case included. The first of the pair is what a client sends, the
// second what it gets back.
std::pair<Json, Json> tool_examples(std::string_view name) {
  if (name == "list_projects") {
    // The page holds the only project, hence total 1, while rows repeats the 20 asked for, as
    // list_projects echoes its own page size.
    return {Json{{"rows", 20}, {"skip", 0}}, Json{{"items", Json::array({Json{{"aiClipCount", 0},
                                                                              {"hasTranscript", true},
                                                                              {"name", "My Podcast Episode"},
                                                                              {"projectId", "proj-abc-123"}}})},
                                                  {"rows", 20},
                                                  {"skip", 0},
                                                  {"total", 1}}};
  }
  if (name == "get_project_transcript") {
    // The member names are those get_project_transcript writes, and i counts from 0, so three
    // words run from 0 to 2.
    return {Json{{"projectId", "proj-abc-123"}},
            Json{{"durationSec", 4.2},
                 {"projectId", "proj-abc-123"},
                 {"projectName", "My Podcast Episode"},
                 {"transcriptTimestamped", "[0:00] You're [0:01] welcome [0:02] bro"},
                 {"wordCount", 3},
                 {"words", Json::array({Json{{"end", 0.4}, {"i", 0}, {"start", 0.0}, {"text", "You're"}},
                                        Json{{"end", 1.1}, {"i", 1}, {"start", 0.5}, {"text", "welcome"}},
                                        Json{{"end", 1.6}, {"i", 2}, {"start", 1.2}, {"text", "bro"}}})}}};
  }
  if (name == "get_ai_clips") return {Json{{"projectId", "proj-abc-123"}}, ai_clips_example()};
  if (name == "patch_ai_clips") {
    // The input picks words by index only, 0 to 84 and 120 to 200; seconds appear in the output
    // alone.
    return {Json{{"clips",
                  Json::array({Json{{"label", "Hook"},
                                    {"segments", Json::array({Json{{"wordEndIdx", 84}, {"wordStartIdx", 0}}})}},
                               Json{{"label", "Payoff"},
                                    {"segments", Json::array({Json{{"wordEndIdx", 200}, {"wordStartIdx", 120}}})}}})},
                 {"mode", "overwrite"},
                 {"projectId", "proj-abc-123"}},
            ai_clips_example()};
  }
  if (name == "list_exports") {
    return {Json{{"hasTranscript", true},
                 {"projectId", "proj-abc-123"},
                 {"rows", 20},
                 {"skip", 0},
                 {"sort", "newest"},
                 {"status", "incomplete"}},
            Json{{"items", Json::array({Json{{"clipIndex", 0},
                                             {"exportId", "exp-001"},
                                             {"exportedAt", "2026-01-15T10:30:00Z"},
                                             {"platform", "youtube"},
                                             {"projectId", "proj-abc-123"},
                                             {"projectName", "My Podcast Episode"},
                                             {"status", "incomplete"}}})},
                 {"rows", 20},
                 {"skip", 0},
                 {"total", 1}}};
  }
  if (name == "get_export_details") {
    // The three nulls show an export whose metadata is still empty; the patch example below fills
    // the same exp-001.
    return {Json{{"exportId", "exp-001"}},
            Json{{"description", nullptr},
                 {"exportId", "exp-001"},
                 {"exportedAt", "2026-01-15T10:30:00Z"},
                 {"hashtags", nullptr},
                 {"platform", "tiktok"},
                 {"projectId", "proj-abc-123"},
                 {"title", nullptr},
                 {"transcriptTimestamped", "[0:00] Today I want to show you\n[0:03] three tips for better clips."}}};
  }
  if (name == "patch_export_social_metadata") {
    return {Json{{"description", "Quick breakdown of what makes a short perform."},
                 {"exportId", "exp-001"},
                 {"hashtags", "#videoediting #shorts #tips"},
                 {"mode", "fill_missing"},
                 {"title", "3 clip tips you need"}},
            Json{{"description", "Quick breakdown of what makes a short perform."},
                 {"exportId", "exp-001"},
                 {"hashtags", "#videoediting #shorts #tips"},
                 {"title", "3 clip tips you need"}}};
  }
  // Empty objects instead of an error let a tool without an example still appear in the catalog.
  return {Json::object(), Json::object()};
}

Ordered build_tools_catalog() {
  // The definitions as tools/list gives them: sorted by name.
  std::vector<ToolDefinition> definitions = tool_definitions();
  // The final order of the tools comes from the section lists, not from this sort, since the
  // entries are looked up by name below.
  std::sort(definitions.begin(), definitions.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<Ordered> entries;
  for (const auto& d : definitions) {
    auto [input, output] = tool_examples(d.name);
    Ordered entry;
    entry["name"] = d.name;
    entry["description"] = d.description;
    entry["inputExample"] = to_ordered(input);
    entry["outputExample"] = to_ordered(output);
    entries.push_back(std::move(entry));
  }

  Ordered list = Ordered::array();
  for (const auto& s : sections()) {
    Ordered tools = Ordered::array();
    for (std::string_view name : s.tools) {
      // A plain linear search is enough for so short a list. With two entries of one name the
      // first would be taken.
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Ordered& e) { return e["name"] == name; });
      // A listed name without a definition is left out silently, and a definition that no section
      // lists never reaches the catalog. The entry is copied, so one tool could stand in two
      // sections.
      if (it != entries.end()) tools.push_back(*it);
    }
    Ordered section;
    section["id"] = std::string(s.id);
    section["title"] = std::string(s.title);
    section["description"] = std::string(s.description);
    section["tools"] = std::move(tools);
    list.push_back(std::move(section));
  }
  Ordered catalog;
  catalog["instructions"] = std::string(catalog_instructions_text());
  catalog["sections"] = std::move(list);
  return catalog;
}

}  // namespace hx::mcp
