/*
 * Deletes export rows in two steps, first choosing candidates in memory and then deleting them
 * under conditions that SQL checks again. Both purges keep pointers into the list they read and
 * pass them to delete_unchanged_exports, which removes the rows and their publishes together. The
 * missing-file purge asks the probe twice, and the orphan purge repeats its project test inside
 * the delete.
 */
#include "storage/export_purge.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "storage/models/local_project.h"
#include "storage/models/trovel_export.h"
#include "storage/repository/export_repository.h"
#include "storage/repository/query_util.h"

namespace hx::storage {

namespace {

// [[id, project_id, file_name, updated_at], ...] of the listed rows.
std::string listed_rows_json(const std::vector<const TrovelExportModel*>& rows) {
  json::Json list = json::Json::array();
  // The order of the four values must match the '$[0]' to '$[3]' paths in the DELETE below.
  for (const auto* row : rows) list.push_back({row->id, row->project_id, row->file_name, row->updated_at});
  return json::dump(list);
}

// Deletes the listed rows that are still as they were listed, then the
// publishes of the rows actually deleted, in one transaction. With
// `only_orphans` a row is deleted only while its project is still not a
// trovel project. Answers the number of export rows deleted.
Result<std::uint64_t> delete_unchanged_exports(const Database& db, const std::vector<const TrovelExportModel*>& rows,
                                               bool only_orphans) {
  // With no candidates the function returns before a write transaction is begun.
  if (rows.empty()) return std::uint64_t{0};
  // The whole list travels as one JSON parameter, so the statement text and the number of bound
  // values do not grow with the rows.
  std::string sql =
      "DELETE FROM trovel_exports WHERE (id, project_id, file_name, updated_at) IN ("
      "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]'), "
      "json_extract(value, '$[3]') FROM json_each(?))";
  // This adds a second placeholder after the list, so the project type must be bound second.
  if (only_orphans) {
    sql +=
        " AND NOT EXISTS (SELECT 1 FROM local_projects WHERE local_projects.id = trovel_exports.project_id "
        "AND local_projects.project_type = ?)";
  }
  // Only the rows really deleted come back. A listed row that was changed in the meantime is
  // absent here, and its publishes therefore stay.
  sql += " RETURNING id";
  const std::string listed = listed_rows_json(rows);

  return db.transaction([&](sql::Connection& c) -> Result<std::uint64_t> {
    std::vector<sql::Row> deleted;
    if (only_orphans) {
      deleted = HX_TRY(c.query(sql, {sql::text(listed), sql::text(std::string(kTrovelProjectType))}));
    } else {
      deleted = HX_TRY(c.query(sql, {sql::text(listed)}));
    }
    if (deleted.empty()) return std::uint64_t{0};
    std::vector<std::string> ids;
    ids.reserve(deleted.size());
    for (const auto& row : deleted) {
      auto id = HX_TRY(row.text("id"));
      if (id) ids.push_back(std::move(*id));
    }
    HX_TRY(c.execute("DELETE FROM trovel_export_publishes WHERE export_id IN (SELECT value FROM json_each(?))",
                     {sql::text(repo::json_text_array(ids))}));
    return static_cast<std::uint64_t>(deleted.size());
  });
}

}  // namespace

Result<std::uint64_t> purge_missing_exports(const Database& db, ExportFileProbe& probe,
                                            std::optional<std::string_view> project_id) {
  HX_TRY_STATUS(probe.check_root());
  if (probe.root_absent()) return std::uint64_t{0};
  const auto rows = HX_TRY(list_export_rows(db, project_id));

  // These pointers refer to elements of `rows`, which must stay unchanged until the delete has
  // returned.
  std::vector<const TrovelExportModel*> missing;
  std::uint64_t kept = 0;
  std::string first_reason;
  for (const auto& row : rows) {
    auto check = probe.check(row.project_id, row.file_name);
    if (check.state == ExportFileState::Missing) {
      missing.push_back(&row);
    } else if (check.state == ExportFileState::Unknown) {
      // Only the first reason is kept, so an unreadable drive with hundreds of exports gives one
      // log line with a count.
      if (kept++ == 0) first_reason = std::move(check.reason);
    }
  }
  if (kept > 0) {
    log::warn(kExportPurgeLogTarget, "Kept {} trovel exports whose exports folder could not be read: {}", kept,
              first_reason);
  }
  if (missing.empty()) return std::uint64_t{0};

  // The test again, just before the delete: a file written meanwhile saves
  // its row, and so does a folder that has become unreadable.
  HX_TRY_STATUS(probe.check_root());
  if (probe.root_absent()) return std::uint64_t{0};
  std::vector<const TrovelExportModel*> confirmed;
  for (const auto* row : missing) {
    // Present and Unknown both drop the candidate: of three missing files, one written since
    // leaves two rows to delete.
    if (probe.check(row->project_id, row->file_name).state == ExportFileState::Missing) confirmed.push_back(row);
  }
  return delete_unchanged_exports(db, confirmed, false);
}

Result<std::uint64_t> purge_orphaned_exports(const Database& db) {
  auto project_rows = HX_TRY(
      db.query("SELECT id FROM local_projects WHERE project_type = ?", {sql::text(std::string(kTrovelProjectType))}));
  std::unordered_set<std::string> projects;
  for (const auto& row : project_rows) {
    auto id = HX_TRY(row.text("id"));
    if (id) projects.insert(std::move(*id));
  }

  // The exports are read after the projects, so a project created between the two queries can make
  // its export look orphaned here. The NOT EXISTS condition in the delete then keeps that row.
  const auto rows = HX_TRY(list_export_rows(db, std::nullopt));
  std::vector<const TrovelExportModel*> orphaned;
  for (const auto& row : rows) {
    if (!projects.contains(row.project_id)) orphaned.push_back(&row);
  }
  return delete_unchanged_exports(db, orphaned, true);
}

}  // namespace hx::storage
