// list_projects and get_project_transcript: read-only views of the clip
// projects, their range transcripts and how many AI clips each holds.

#include <algorithm>

#include "mcp/ai_clips.h"
#include "mcp/server.h"
#include "storage/repository/project_repository.h"

namespace hx::mcp {
namespace {

using json::Ordered;

inline constexpr std::string_view kProjectType = "trovel";

// The name of the first project of the type whose id is `id`, if any.
Result<std::optional<std::string>> project_name(const storage::Database& db, std::string_view type,
                                                std::string_view id) {
  auto projects = HX_TRY(storage::list_projects_by_type(db, type));
  for (auto& p : projects) {
    if (p.id == id) return std::optional<std::string>(std::move(p.name));
  }
  return std::optional<std::string>{};
}

}  // namespace

ToolText list_projects(const ToolEnv& env, const ListProjectsParams& params) {
  auto projects = HX_TRY(storage::list_projects_by_type(env.db, kProjectType));
  const std::size_t total = projects.size();
  const std::size_t rows = std::max<std::uint32_t>(params.rows, 1);
  const std::size_t begin = std::min<std::size_t>(params.skip, total);
  const std::size_t end = begin + std::min(rows, total - begin);

  Ordered items = Ordered::array();
  for (std::size_t i = begin; i < end; ++i) {
    const auto& project = projects[i];
    auto words = HX_TRY(read_range_words(env.db, project.id));
    auto clips = HX_TRY(read_ai_clips(env.db, project.id));
    Ordered item;
    item["projectId"] = project.id;
    item["name"] = project.name;
    item["hasTranscript"] = !words.empty();
    item["aiClipCount"] = clips.size();
    items.push_back(std::move(item));
  }
  Ordered out;
  out["items"] = std::move(items);
  out["total"] = total;
  out["skip"] = params.skip;
  out["rows"] = rows;
  return json::pretty(out);
}

ToolText get_project_transcript(const ToolEnv& env, const ProjectIdParams& params) {
  const std::string& id = params.project_id;
  auto words = HX_TRY(read_range_words(env.db, id));
  if (words.empty()) {
    return fail("No transcript for project " + id +
                ". Open the project in Preview & customize after transcription.");
  }
  auto name = HX_TRY(project_name(env.db, kProjectType, id));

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
