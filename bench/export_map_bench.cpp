// Times build_export_map over a library of 10,000 exports with 20,000
// publishes (two per export, on tiktok and youtube, or for a third of them an
// older failed attempt on tiktok), in a database file in a temporary folder.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_database.h"
#include "storage/database.h"
#include "storage/repository/export_map_repository.h"

namespace {

using namespace hx::storage;

constexpr int kExports = 10000;
constexpr int kPublishes = 20000;
constexpr int kProjects = 200;
constexpr int kOwners = 20;
constexpr int kRuns = 15;

const char* kFormats[] = {"tiktok", "youtube", "youtube-shorts", "vertical-short", "instagram", "twitter"};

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

int main() {
  return hx::bench::with_filled_database("halvex-export-map-bench", fill, [](const Database& db) {
    std::vector<double> ms;
    std::size_t items = 0, published = 0;
    for (int run = 0; run < kRuns; ++run) {
      auto start = std::chrono::steady_clock::now();
      auto map = build_export_map(db, std::nullopt);
      auto end = std::chrono::steady_clock::now();
      if (!map) {
        std::fprintf(stderr, "build_export_map: %s\n", map.error().text.c_str());
        return 1;
      }
      items = map->size();
      published = static_cast<std::size_t>(
          std::count_if(map->begin(), map->end(), [](const auto& i) { return i.is_published; }));
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("build_export_map: %d exports, %d publishes, %zu items (%zu published)\n", kExports, kPublishes, items,
                published);
    std::printf("  runs %zu  min %.1f ms  median %.1f ms  max %.1f ms\n", ms.size(), ms.front(), ms[ms.size() / 2],
                ms.back());
    return 0;
  });
}
