// The home screen's page of projects (ten a page, type "trovel", newest
// update first) over 10,000 projects in a database file in a temporary
// folder: list_projects_page and its JSON answer, as the list command runs
// it, for the first page and the last, against the sqlite3 tool making the
// same answer (the page's documents and the total) as JSON with one query
// over the same file.
//
// Both sides are whole exec'd processes that answer the first and the last
// page 20 times each and write the answers to standard output: ours is this
// program, `--pages DB`, opening the file as the console program does; the
// anchor is `sqlite3 -readonly DB` with the statements. Every run's output is
// checked: the same number of projects and the same totals. One warm-up
// pair, seven pairs, the side going first alternating; ours / sqlite3 as min
// / median / max of CPU and wall time (goal: a page within 300 ms, which the
// whole process of 40 pages is already far below).
//
//   project_page_bench            (under `taskset -c …` to pin both sides)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_database.h"
#include "process_pairs.h"
#include "storage/database.h"
#include "storage/repository/project_repository.h"

namespace {

using namespace hx::storage;

constexpr int kProjects = 10000;
constexpr int kRounds = 20;  // each page answered this many times by each process
constexpr std::int64_t kLastPage = (kProjects * 9 / 10 + 9) / 10;
constexpr const char* kOwner = "halvex-local-workspace-v1";

// A project document of the size the clip session leaves behind.
std::string payload(int i) {
  std::string metadata =
      R"({"stage":"preview","sourceFileName":"episode-)" + std::to_string(i) +
      R"(.mp4","sourceDuration":3600.5,"sourceWidth":1920,"sourceHeight":1080,"clipStartSec":12.5,"clipEndSec":72.0,"notes":")" +
      std::string(600, 'n') + R"("})";
  return R"({"id":"project-)" + std::to_string(i) + R"(","name":"Project )" + std::to_string(i) +
         R"(","description":"Kelvra Trovel project","projectType":"trovel","status":"draft","storageLocation":"local","videos":[],"metadata":)" +
         metadata + "}";
}

std::string stamp(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "2026-%02d-%02dT%02d:%02d:%02d.000Z", 1 + i % 12, 1 + i % 28, i % 24, (i / 24) % 60,
                i % 60);
  return text;
}

hx::Status fill(const Database& db) {
  return db.with_connection([&](sql::Connection& c) -> hx::Status {
    return c.transaction([&](sql::Connection& tx) -> hx::Status {
      auto project =
          HX_TRY(tx.prepare("INSERT INTO local_projects VALUES (?, 'halvex-local-workspace-v1', ?, 'Kelvra Trovel "
                            "project', ?, ?, ?, ?, NULL)"));
      for (int i = 0; i < kProjects; ++i) {
        HX_TRY_STATUS(project.bind_all(std::vector<sql::Value>{
            sql::text("project-" + std::to_string(i)), sql::text("Project " + std::to_string(i)),
            sql::text(i % 10 == 0 ? "studio" : "trovel"), sql::text(payload(i)), sql::text(stamp(i)),
            sql::text(stamp(i * 7 + 3))}));
        HX_TRY(project.step());
        HX_TRY_STATUS(project.reset());
      }
      return hx::ok();
    });
  });
}

// One page of the answer as one statement, with the same filter, order and
// paging as the list.
std::string page_sql(std::int64_t page) {
  const std::string where = std::string(" WHERE owner_id = '") + kOwner + "' AND project_type = 'trovel'";
  return "SELECT json_object('data', (SELECT json_group_array(json(payload_json)) FROM (SELECT payload_json FROM "
         "local_projects" +
         where + " ORDER BY updated_at DESC LIMIT 10 OFFSET " + std::to_string((page - 1) * 10) +
         ")), 'total', (SELECT COUNT(*) FROM local_projects" + where + "));\n";
}

int pages_main(const char* file) {
  auto db = init_database_at(file);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text.c_str());
    return 1;
  }
  for (int round = 0; round < kRounds; ++round)
    for (std::int64_t page : {std::int64_t{1}, kLastPage}) {
      LocalProjectListQuery query{.owner_id = kOwner,
                                  .page = page,
                                  .limit = 10,
                                  .search = std::string(),
                                  .project_type = std::string("trovel"),
                                  .sort_by = std::string("updatedAt")};
      auto listed = list_projects_page(*db, query);
      if (!listed) {
        std::fprintf(stderr, "list_projects_page: %s\n", listed.error().text.c_str());
        return 1;
      }
      std::puts(local_project_list_page_to_json(*listed).dump().c_str());
    }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--pages") == 0) return pages_main(argv[2]);
  return hx::bench::with_filled_database(
      "halvex-project-page-bench", fill, [](const Database&, const std::filesystem::path& file) {
        std::string script;
        for (int round = 0; round < kRounds; ++round) script += page_sql(1) + page_sql(kLastPage);
        const std::string total = "\"total\":" + std::to_string(kProjects * 9 / 10);
        std::size_t projects = 0;
        auto checked = [&](const hx::bench::ProcessRun& r) {
          const std::size_t n = hx::bench::occurrences(r.out, "\"id\":\"project-");
          if (projects == 0) projects = n;
          hx::bench::require_same("projects listed", static_cast<double>(n), static_cast<double>(projects));
          hx::bench::require_same("totals", static_cast<double>(hx::bench::occurrences(r.out, total.c_str())),
                                  2.0 * kRounds);
          return hx::bench::cost_of(r);
        };
        const hx::bench::PairSeries s = hx::bench::alternate_pairs(
            7,
            [&] {
              return checked(hx::bench::run_process({hx::bench::self_program(), "--pages", file.string()}));
            },
            [&] {
              return checked(hx::bench::run_process({"sqlite3", "-readonly", file.string(), script}));
            });
        std::printf(
            "project pages over %d projects (%d of type trovel): the first and the last (page %lld), %d "
            "times each a process, %zu projects listed a process\n",
            kProjects, kProjects * 9 / 10, static_cast<long long>(kLastPage), kRounds, projects);
        hx::bench::report_pairs("list_projects_page and its JSON answer",
                                "sqlite3, one query making the same page and total over the same file", s);
        return 0;
      });
}
