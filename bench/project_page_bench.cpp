// Times the home screen's first page of projects (page 1, ten a page, type
// "trovel", newest update first) over 10,000 projects: one list_projects_page
// call and its JSON answer, as the list command runs it, in a database file in
// a temporary folder. The last page is timed too. Figures are reported
// against the 300 ms the first page may take.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_database.h"
#include "storage/database.h"
#include "storage/repository/project_repository.h"

namespace {

using namespace hx::storage;

constexpr int kProjects = 10000;
constexpr int kRuns = 31;
constexpr double kAnchorMs = 300.0;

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

struct Figures {
  std::vector<double> ms;
  std::size_t rows = 0;
  std::size_t bytes = 0;
};

bool time_page(const Database& db, std::int64_t page, Figures& out) {
  LocalProjectListQuery query{.owner_id = "halvex-local-workspace-v1",
                              .page = page,
                              .limit = 10,
                              .search = std::string(),
                              .project_type = std::string("trovel"),
                              .sort_by = std::string("updatedAt")};
  auto start = std::chrono::steady_clock::now();
  auto listed = list_projects_page(db, query);
  if (!listed) {
    std::fprintf(stderr, "list_projects_page: %s\n", listed.error().text.c_str());
    return false;
  }
  const std::string answer = local_project_list_page_to_json(*listed).dump();
  auto end = std::chrono::steady_clock::now();
  out.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  out.rows = listed->data.size();
  out.bytes = answer.size();
  return true;
}

void report(const char* name, Figures& f) {
  std::sort(f.ms.begin(), f.ms.end());
  const double median = f.ms[f.ms.size() / 2];
  std::printf("%s: %zu projects, %zu bytes\n", name, f.rows, f.bytes);
  std::printf("  runs %zu  min %.2f ms  median %.2f ms  max %.2f ms  (median / 300 ms anchor = %.4f)\n", f.ms.size(),
              f.ms.front(), median, f.ms.back(), median / kAnchorMs);
}

}  // namespace

int main() {
  return hx::bench::with_filled_database("halvex-project-page-bench", fill, [](const Database& db) {
    Figures first, last;
    // Interleaved, so both pages see the same machine load.
    for (int run = 0; run < kRuns; ++run)
      if (!time_page(db, 1, first) || !time_page(db, (kProjects * 9 / 10 + 9) / 10, last)) return 1;
    std::printf("local project page over %d projects (%d of type trovel)\n", kProjects, kProjects * 9 / 10);
    report("first page", first);
    report("last page", last);
    return 0;
  });
}
