#pragma once
// Projects in local_projects: the project document of a row, the short
// summaries of one type or one owner, the paged home-screen list with its
// owner, type and search filters, and storing, reading and deleting one
// project of a workspace. Statements run on the calling thread, each on a
// pooled connection (callers on the task pool use the blocking pool).
//
//   auto summaries = HX_TRY(list_projects_by_type(db, kTrovelProjectType));   // newest update first
//   auto page = HX_TRY(list_projects_page(db, HX_TRY(read_local_project_list_query(args["query"]))));
//   std::string answer = json::dump(local_project_list_page_to_json(page));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/database.h"
#include "storage/models/local_project.h"

namespace hx::storage {

// id, name and project_type of one project row.
struct ProjectSummary {
  std::string id;
  std::string name;
  std::string project_type;

  bool operator==(const ProjectSummary&) const = default;
};

// {"id", "name", "projectType"} in that order.
json::Ordered project_summary_to_json(const ProjectSummary& summary);

// Summaries of every project (of every workspace) of the given type, or of
// all projects without one, newest updated_at first. An empty type is a type
// like any other.
Result<std::vector<ProjectSummary>> list_projects_by_type(const Database& db,
                                                          std::optional<std::string_view> project_type);
Result<std::vector<ProjectSummary>> list_projects_by_type(sql::Connection& conn,
                                                          std::optional<std::string_view> project_type);

// One page of list_projects_by_type's order, paged in SQL, with the count
// of all projects of the type; on the given connection.
struct ProjectSummaryPage {
  std::vector<ProjectSummary> items;
  std::uint64_t total = 0;
};
Result<ProjectSummaryPage> list_projects_by_type_page(sql::Connection& conn, std::string_view project_type,
                                                      std::uint64_t skip, std::uint64_t rows);

// Summaries of the projects assigned to one owner (trovel_owner_id, compared
// exactly), of every type and workspace, newest updated_at first.
Result<std::vector<ProjectSummary>> list_owner_projects(const Database& db, std::string_view trovel_owner_id);

// The query of the paged list.
struct LocalProjectListQuery {
  std::string owner_id;
  std::int64_t page = 1;
  std::int64_t limit = 1;
  std::optional<std::string> search;
  std::optional<std::string> project_type;
  std::optional<std::string> sort_by;

  bool operator==(const LocalProjectListQuery&) const = default;
};

// Reads the query from a JSON object: ownerId (text), page and limit (JSON
// integers in the signed 64-bit range) required; search, projectType and
// sortBy optional texts (null = absent); other members ignored. The error is
// the JSON reader's message alone; callers wrap it in their argument error.
Result<LocalProjectListQuery> read_local_project_list_query(const json::Json& value);

struct LocalProjectListPage {
  std::vector<json::Json> data;  // project documents in list order
  std::int64_t total = 0;        // matches of the filters over all pages
};

// {"data": [...], "total": n} in that order; the documents keep their
// members in ascending key order.
json::Ordered local_project_list_page_to_json(const LocalProjectListPage& page);

// Page sizes are clamped to 1..100 and pages below 1 read as 1.
inline constexpr std::int64_t kMaxProjectPageSize = 100;

// One page of the owner's projects:
//   - filtered by project_type when the query gives a non-empty type (exact);
//   - when the search text is not empty, only projects whose name or
//     description contains it, both sides folded with full Unicode case
//     folding; every character of the search, "%" and "_" included, stands
//     for itself; the text is not trimmed;
//   - ordered by created_at when sortBy is exactly "createdAt", else by
//     updated_at, newest first.
// total counts every match. A page past the end, however far, is an empty
// page with the real total.
Result<LocalProjectListPage> list_projects_page(const Database& db, const LocalProjectListQuery& query);

// Stores the project object under the workspace owner: the columns come from
// its id, name, description, projectType ("trovel" when absent), createdAt
// and updatedAt (the current time when absent) members, each used only when
// it is a JSON text; the object itself is the payload. A stored row of the
// same id (of any workspace) is updated in place and keeps its created_at
// and owner link. Failures: "Project id is required" (not an object, or no
// text id; checked before any statement), "Project name is required" (no
// text name; nothing written). Returns the object as given.
Result<json::Json> put_project(const Database& db, std::string_view owner_id, json::Json project);

// The project document of the row with this id in this workspace, or none.
Result<std::optional<json::Json>> get_project(const Database& db, std::string_view id, std::string_view owner_id);

// Deletes the row with this id in this workspace, if any (its records go with
// it through the foreign key; its exports and folders stay).
Status delete_project(const Database& db, std::string_view id, std::string_view owner_id);

}  // namespace hx::storage
