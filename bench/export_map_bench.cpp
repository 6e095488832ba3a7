// The export map over a library of 10,000 exports with 20,000 publishes
// (two per export, on tiktok and youtube, or for a third of them an older
// failed attempt on tiktok), in a database file in a temporary folder:
// build_export_map and the JSON list the command answers with, against the
// sqlite3 tool running one query that makes the same list (each export with
// its project's name, its owner, its latest publish per platform and whether
// it counts as published) as JSON over the same file.
//
// Both sides are whole exec'd processes that make the list five times and
// write it to standard output: ours is this program, `--map DB`, opening the
// file as the console program does; the anchor is `sqlite3 -json -readonly
// DB` with the statement five times. Every run's output is checked: the same
// number of items, and the same number of them published. One warm-up pair,
// seven pairs, the side going first alternating; ours / sqlite3 as min /
// median / max of CPU and wall time.
//
//   export_map_bench            (under `taskset -c …` to pin both sides)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_database.h"
#include "process_pairs.h"
#include "storage/database.h"
#include "storage/repository/export_map_repository.h"

namespace {

using namespace hx::storage;

constexpr int kExports = 10000;
constexpr int kPublishes = 20000;
constexpr int kProjects = 200;
constexpr int kOwners = 20;
constexpr int kMaps = 5;  // lists made by each process

const char* kFormats[] = {"tiktok", "youtube", "youtube-shorts", "vertical-short", "instagram", "twitter"};

// The list as one statement: the latest publish of each export on each
// platform, the published rule of the formats that need publishes, the name
// of a clip project (else the project id) and the owner of the project.
constexpr const char* kListSql = R"(
WITH latest AS (
  SELECT p.*, ROW_NUMBER() OVER (PARTITION BY p.export_id, p.platform ORDER BY p.updated_at DESC) AS nth
  FROM trovel_export_publishes p),
grouped AS (
  SELECT export_id,
    json_group_array(json_object('id', id, 'exportId', export_id, 'platform', platform, 'status', status,
      'jobId', job_id, 'externalId', external_id, 'watchUrl', watch_url, 'errorMessage', error_message,
      'publishedAt', published_at, 'createdAt', created_at, 'updatedAt', updated_at)) AS publishes,
    MAX(platform = 'tiktok' AND status = 'succeeded') AS tiktok_done,
    MAX(platform = 'youtube' AND status = 'succeeded') AS youtube_done
  FROM latest WHERE nth = 1 GROUP BY export_id)
SELECT e.*, COALESCE(named.name, e.project_id) AS project_name, owned.trovel_owner_id AS owner_id,
  o.name AS owner_name, COALESCE(g.publishes, '[]') AS publishes,
  trim(e.transcript_plain) <> '' AS has_transcript,
  CASE WHEN e.format_id IN ('tiktok', 'vertical-short', 'youtube-shorts')
         THEN COALESCE(g.tiktok_done AND g.youtube_done, 0)
       WHEN e.format_id = 'youtube' THEN COALESCE(g.youtube_done, 0) ELSE 0 END AS is_published
FROM trovel_exports e
LEFT JOIN local_projects named ON named.id = e.project_id AND named.project_type = 'trovel'
LEFT JOIN local_projects owned ON owned.id = e.project_id AND owned.trovel_owner_id IS NOT NULL
LEFT JOIN trovel_owners o ON o.id = owned.trovel_owner_id
LEFT JOIN grouped g ON g.export_id = e.id
ORDER BY e.exported_at DESC, e.rowid ASC;
)";

int map_main(const char* file) {
  auto db = init_database_at(file);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text.c_str());
    return 1;
  }
  for (int i = 0; i < kMaps; ++i) {
    auto map = build_export_map(*db, std::nullopt);
    if (!map) {
      std::fprintf(stderr, "build_export_map: %s\n", map.error().text.c_str());
      return 1;
    }
    hx::json::Ordered list = hx::json::Ordered::array();
    for (const auto& item : *map) list.push_back(export_list_item_to_json(item));
    const std::string text = list.dump();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}

hx::Status fill(const Database& db) {
  return db.with_connection([&](sql::Connection& c) -> hx::Status {
    return c.transaction([&](sql::Connection& tx) -> hx::Status {
      auto owner = HX_TRY(tx.prepare("INSERT INTO trovel_owners VALUES (?, ?, NULL, '', 'c', 'u')"));
      for (int i = 0; i < kOwners; ++i) {
        HX_TRY_STATUS(owner.bind_all(
            std::vector<sql::Value>{sql::text("owner-" + std::to_string(i)), sql::text("Owner " + std::to_string(i))}));
        HX_TRY(owner.step());
        HX_TRY_STATUS(owner.reset());
      }
      auto project =
          HX_TRY(tx.prepare("INSERT INTO local_projects VALUES (?, 'halvex-local-workspace-v1', ?, NULL, 'trovel', "
                            "'{\"clips\":[1,2,3],\"name\":\"x\"}', 'c', ?, ?)"));
      for (int i = 0; i < kProjects; ++i) {
        HX_TRY_STATUS(project.bind_all(std::vector<sql::Value>{
            sql::text("project-" + std::to_string(i)), sql::text("Project " + std::to_string(i)),
            sql::text("2026-01-01T00:00:" + std::to_string(10 + i % 50) + "+00:00"),
            i % 3 == 0 ? sql::null() : sql::text("owner-" + std::to_string(i % kOwners))}));
        HX_TRY(project.step());
        HX_TRY_STATUS(project.reset());
      }
      auto exp = HX_TRY(tx.prepare(
          "INSERT INTO trovel_exports VALUES (?, ?, ?, ?, ?, ?, 1080, 1920, 123456789, 1.5, 31.25, ?, "
          "'some plain transcript words of the clip', '[0:00] some\n[0:05] words', ?, '', 'A description', '', "
          "'#clip #short', 'sig', 'c', 'u')"));
      for (int i = 0; i < kExports; ++i) {
        const std::string id = "export-" + std::to_string(i);
        HX_TRY_STATUS(exp.bind_all(std::vector<sql::Value>{
            sql::text(id), sql::text("project-" + std::to_string(i % kProjects)), sql::integer(i % 12),
            sql::text(kFormats[i % 6]), sql::text(id + ".mp4"), sql::text("exports/" + id + ".mp4"),
            sql::text("2026-02-" + std::to_string(10 + i % 18) + "T10:00:00.000Z"),
            sql::text(i % 4 == 0 ? "" : "A title")}));
        HX_TRY(exp.step());
        HX_TRY_STATUS(exp.reset());
      }
      auto pub = HX_TRY(
          tx.prepare("INSERT INTO trovel_export_publishes VALUES (?, ?, ?, ?, 'job', NULL, NULL, NULL, NULL, 'c', ?)"));
      for (int i = 0; i < kPublishes; ++i) {
        const int e = i % kExports;
        const int round = i / kExports;  // 0 or 1
        const char* platform = round == 0 ? "tiktok" : "youtube";
        // A third of the exports carry an older failed attempt on tiktok in place of the youtube row.
        if (round == 1 && e % 3 == 0) platform = "tiktok";
        const char* status = (round == 1 && e % 3 == 0) ? "failed" : "succeeded";
        HX_TRY_STATUS(pub.bind_all(std::vector<sql::Value>{
            sql::text("publish-" + std::to_string(i)), sql::text("export-" + std::to_string(e)), sql::text(platform),
            sql::text(status), sql::text(round == 0 ? "2026-03-02T00:00:00+00:00" : "2026-03-01T00:00:00+00:00")}));
        HX_TRY(pub.step());
        HX_TRY_STATUS(pub.reset());
      }
      return hx::ok();
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--map") == 0) return map_main(argv[2]);
  return hx::bench::with_filled_database(
      "halvex-export-map-bench", fill, [](const Database&, const std::filesystem::path& file) {
        std::string script;
        for (int i = 0; i < kMaps; ++i) script += kListSql;
        std::size_t items = 0, published = 0;
        auto checked = [&](const hx::bench::ProcessRun& r, const char* item, const char* done) {
          const std::size_t n = hx::bench::occurrences(r.out, item), p = hx::bench::occurrences(r.out, done);
          if (items == 0) items = n, published = p;
          hx::bench::require_same("items", static_cast<double>(n), static_cast<double>(items));
          hx::bench::require_same("published items", static_cast<double>(p), static_cast<double>(published));
          return hx::bench::cost_of(r);
        };
        const hx::bench::PairSeries s = hx::bench::alternate_pairs(
            7,
            [&] {
              return checked(hx::bench::run_process({hx::bench::self_program(), "--map", file.string()}),
                             "\"isPublished\":", "\"isPublished\":true");
            },
            [&] {
              return checked(hx::bench::run_process({"sqlite3", "-json", "-readonly", file.string(), script}),
                             "\"is_published\":", "\"is_published\":1");
            });
        std::printf("export map: %d exports, %d publishes, %zu items (%zu published) made %d times a process\n",
                    kExports, kPublishes, items / kMaps, published / kMaps, kMaps);
        hx::bench::report_pairs("build_export_map and its JSON list",
                                "sqlite3 -json, one query making the same list over the same file", s);
        return 0;
      });
}
