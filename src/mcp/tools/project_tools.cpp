// list_projects and get_project_transcript: read-only views of the clip
// projects, their range transcripts and how many AI clips each holds.

#include <algorithm>

#include "mcp/ai_clips.h"
#include "mcp/server.h"
#include "storage/repository/project_repository.h"

namespace hx::mcp {
namespace {

using json::Ordered;

// The name of the project of the type whose id is `id`, if any.
Result<std::optional<std::string>> project_name(sql::Connection& conn, std::string_view type, std::string_view id) {
  auto row = HX_TRY(conn.query_one("SELECT name FROM local_projects WHERE project_type = ? AND id = ? LIMIT 1",
                                   {sql::text(std::string(type)), sql::text(std::string(id))}));
  if (!row) return std::optional<std::string>{};
  return HX_TRY(row->text("name"));
}

}  // namespace

ToolText list_projects(const ToolEnv& env, const ListProjectsParams& params) {
  const std::size_t rows = std::max<std::uint32_t>(params.rows, 1);
  // One pooled connection for the whole call: the page (in SQL) and the two
  // records of each project on it.
  return env.db.with_connection([&](sql::Connection& conn) -> ToolText {
    auto page = HX_TRY(storage::list_projects_by_type_page(conn, storage::kTrovelProjectType, params.skip, rows));
    Ordered items = Ordered::array();
    for (const auto& project : page.items) {
      const std::size_t words = HX_TRY(count_range_words(conn, project.id));
      const std::size_t clips = HX_TRY(count_ai_clips(conn, project.id));
      Ordered item;
      item["projectId"] = project.id;
      item["name"] = project.name;
      item["hasTranscript"] = words > 0;
      item["aiClipCount"] = clips;
      items.push_back(std::move(item));
    }
    Ordered out;
    out["items"] = std::move(items);
    out["total"] = page.total;
    out["skip"] = params.skip;
    out["rows"] = rows;
    return json::pretty(out);
  });
}

ToolText get_project_transcript(const ToolEnv& env, const ProjectIdParams& params) {
  const std::string& id = params.project_id;
  std::vector<WordCue> words;
  std::optional<std::string> name;
  HX_TRY_STATUS(env.db.with_connection([&](sql::Connection& conn) -> Status {
    words = HX_TRY(read_range_words(conn, id));
    if (!words.empty()) name = HX_TRY(project_name(conn, storage::kTrovelProjectType, id));
    return ok();
  }));
  if (words.empty()) {
    return fail("No transcript for project " + id + ". Open the project in Preview & customize after transcription.");
  }

  Ordered list = Ordered::array();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const WordCue& w = words[i];
    if (w.deleted) continue;
    Ordered item;
    item["i"] = i;
    item["text"] = w.text;
    item["start"] = w.start;
    item["end"] = w.end;
    list.push_back(std::move(item));
  }
  Ordered out;
  out["projectId"] = id;
  out["projectName"] = name ? Ordered(*name) : Ordered(nullptr);
  out["wordCount"] = words.size();
  out["durationSec"] = words.back().end;
  out["transcriptTimestamped"] = timestamped_transcript(words);
  out["words"] = std::move(list);
  return json::pretty(out);
}

}  // namespace hx::mcp
