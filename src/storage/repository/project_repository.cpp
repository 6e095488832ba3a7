/*
 * Keeps each project as one row: payload_json holds the whole document, and the other columns
 * repeat some of its members so that SQL can filter and sort by them. put_project fills those
 * columns from the document; get_project and list_projects_page give the document back, while the
 * lists by type and by trovel owner give short summaries. Two owner columns are in play: owner_id
 * scopes the paged list, get_project and delete_project, and trovel_owner_id is the separate link
 * that list_owner_projects filters on. Text search compares case-folded forms, through a function
 * registered with SQLite on the connection in use.
 */
#include "storage/repository/project_repository.h"

#include <sqlite3.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/time.h"
#include "storage/models/column_ops.h"
#include "storage/repository/query_util.h"

namespace hx::storage {

namespace {

constexpr std::string_view kQueryExpecting = "struct LocalProjectListQuery";
// The SQL name of fold_case on our connections.
constexpr const char* kFoldFunction = "hx_casefold";

const std::string& select_projects() {
  static const std::string sql =
      "SELECT " + repo::select_list(kLocalProjectsTable, kLocalProjectColumns) + " FROM local_projects";
  return sql;
}

// Decodes the full row and keeps three members. One row that cannot be decoded fails the whole
// list; it is not left out.
Result<std::vector<ProjectSummary>> summaries_of(const std::vector<sql::Row>& rows) {
  std::vector<ProjectSummary> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto p = HX_TRY(local_project_model_from_row(row));
    out.push_back(ProjectSummary{std::move(p.id), std::move(p.name), std::move(p.project_type)});
  }
  return out;
}

// Declared ahead because fold_function calls it before its definition.
std::string fold_case(std::string_view text);

// The SQLite callback around fold_case. It is registered for exactly one argument, so args[0] is
// always there; NULL stays NULL.
void fold_function(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // The text must be fetched before its size: sqlite3_value_text may convert the value to UTF-8,
  // and sqlite3_value_bytes then gives the length of that converted form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const int size = sqlite3_value_bytes(args[0]);
  // NULL values have already returned above, so a null pointer here means that SQLite ran out of
  // memory while converting.
  if (!text) {
    sqlite3_result_error_nomem(context);
    return;
  }
  std::string folded = fold_case(std::string_view(text, static_cast<std::size_t>(size)));
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which is needed because `folded` is
  // destroyed on return.
  sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Makes fold_case callable from SQL on this connection. Registering again
// replaces the same function, so doing it before each use costs next to
// nothing and needs no bookkeeping per pooled connection.
Status register_fold_function(sql::Connection& conn) {
  // SQLITE_DETERMINISTIC promises the same result for the same argument, so fold_case must not
  // come to depend on settings or other changing state.
  const int rc = sqlite3_create_function_v2(conn.raw(), kFoldFunction, 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            fold_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(std::string("Query Error: ") + sqlite3_errmsg(conn.raw()));
  return ok();
}

// One optional text member: absent or null is none.
Status read_opt_text(const json::Fields& fields, std::string_view key, std::optional<std::string>& out) {
  out = HX_TRY(fields.opt<std::string>(key));
  return ok();
}

// The text folded with full Unicode case folding (the search's comparison
// form). Invalid UTF-8 sequences become U+FFFD.
std::string fold_case(std::string_view text) {
  // ICU takes a 32-bit length. Text beyond 2147483647 bytes is cut there, as a plain cast could
  // turn the length negative.
  const auto size = static_cast<std::int32_t>(
      std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), size));
  // Full folding can change the length: "Straße" becomes "strasse", so a search for "STRASSE"
  // finds it. It does not normalize, so an accented letter and its form with a combining mark
  // remain different.
  s.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

json::Ordered project_summary_to_json(const ProjectSummary& summary) {
  json::Ordered j = json::Ordered::object();
  j["id"] = summary.id;
  j["name"] = summary.name;
  j["projectType"] = summary.project_type;
  return j;
}

namespace {

// The row's project document (its payload_json) as stored; the other
// columns are dropped.
json::Json project_payload(LocalProjectModel row) { return std::move(row.payload_json); }

}  // namespace

// Borrows a connection and hands over to the overload below, which callers that already hold one
// can use directly.
Result<std::vector<ProjectSummary>> list_projects_by_type(const Database& db,
                                                          std::optional<std::string_view> project_type) {
  return db.with_connection([&](sql::Connection& conn) { return list_projects_by_type(conn, project_type); });
}

Result<std::vector<ProjectSummary>> list_projects_by_type(sql::Connection& conn,
                                                          std::optional<std::string_view> project_type) {
  // Only a missing type means all projects. An empty text is compared like any other type, unlike
  // in list_projects_page, where it means no filter.
  if (project_type) {
    static const std::string sql =
        select_projects() + " WHERE local_projects.project_type = ? ORDER BY local_projects.updated_at DESC";
    return summaries_of(HX_TRY(conn.query(sql, {sql::text(std::string(*project_type))})));
  }
  static const std::string sql = select_projects() + " ORDER BY local_projects.updated_at DESC";
  return summaries_of(HX_TRY(conn.query(sql)));
}

Result<ProjectSummaryPage> list_projects_by_type_page(sql::Connection& conn, std::string_view project_type,
                                                      std::uint64_t skip, std::uint64_t rows) {
  static const std::string page_sql = select_projects() +
                                      " WHERE local_projects.project_type = ? ORDER BY local_projects.updated_at DESC "
                                      "LIMIT ? OFFSET ?";
  static const std::string count_sql = "SELECT COUNT(*) AS n FROM local_projects WHERE project_type = ?";
  // SQLite integers are signed, and a negative LIMIT means no limit at all. Clamping keeps a huge
  // unsigned value from turning negative in the cast.
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  };
  ProjectSummaryPage page;
  // Counts all projects of the type, whatever the page, so the total stays right even when `skip`
  // lies past the end and no items come back.
  auto counted = HX_TRY(conn.query_one(count_sql, {sql::text(std::string(project_type))}));
  page.total = counted ? static_cast<std::uint64_t>(HX_TRY(counted->i64("n")).value_or(0)) : 0;
  // LIMIT is bound before OFFSET, the reverse of the function's own parameter order (skip, then
  // rows).
  page.items = HX_TRY(summaries_of(HX_TRY(conn.query(
      page_sql, {sql::text(std::string(project_type)), sql::integer(clamp(rows)), sql::integer(clamp(skip))}))));
  return page;
}

Result<std::vector<ProjectSummary>> list_owner_projects(const Database& db, std::string_view trovel_owner_id) {
  static const std::string sql =
      select_projects() + " WHERE local_projects.trovel_owner_id = ? ORDER BY local_projects.updated_at DESC";
  return summaries_of(HX_TRY(db.query(sql, {sql::text(std::string(trovel_owner_id))})));
}

// Checks types and presence only. Page and limit may hold any 64-bit number here;
// list_projects_page brings them into range.
Result<LocalProjectListQuery> read_local_project_list_query(const json::Json& value) {
  auto fields = HX_TRY(json::Fields::of(value, kQueryExpecting));
  LocalProjectListQuery q;
  // Values are checked first, in field order; a missing required member is
  // reported after that, as the reader of a derived record does.
  if (const auto* v = fields.find("ownerId")) q.owner_id = HX_TRY(json::read<std::string>(*v));
  if (const auto* v = fields.find("page")) q.page = HX_TRY(json::read<std::int64_t>(*v));
  if (const auto* v = fields.find("limit")) q.limit = HX_TRY(json::read<std::int64_t>(*v));
  HX_TRY_STATUS(read_opt_text(fields, "search", q.search));
  HX_TRY_STATUS(read_opt_text(fields, "projectType", q.project_type));
  HX_TRY_STATUS(read_opt_text(fields, "sortBy", q.sort_by));
  // The first key missing in this order is the one named: without ownerId and limit, the error
  // names ownerId.
  for (std::string_view key : {"ownerId", "page", "limit"}) {
    if (!fields.has(key)) return fail(json::missing_field(key));
  }
  return q;
}

json::Ordered local_project_list_page_to_json(const LocalProjectListPage& page) {
  json::Ordered data = json::Ordered::array();
  // A document converted member by member keeps the ascending key order it
  // has as a free-form value.
  for (const auto& doc : page.data) data.push_back(json::Ordered(doc));
  json::Ordered j = json::Ordered::object();
  j["data"] = std::move(data);
  j["total"] = page.total;
  return j;
}

// Builds one WHERE text and one parameter list, then uses both for the total and for the page, so
// the two apply the same filters.
Result<LocalProjectListPage> list_projects_page(const Database& db, const LocalProjectListQuery& query) {
  // Pages count from 1, and 0 or a negative page is read as the first. The limit is raised to at
  // least 1, which also keeps the division below from dividing by zero.
  const std::int64_t page = query.page < 2 ? 1 : query.page;
  const std::int64_t limit = std::clamp<std::int64_t>(query.limit, 1, kMaxProjectPageSize);
  // Folded once here, while the SQL folds the columns; both sides must use fold_case or matches
  // would be lost. Nothing is trimmed, so a search of one space looks for a space.
  const std::string search = fold_case(query.search.value_or(std::string()));

  std::string where = " WHERE local_projects.owner_id = ?";
  // Values are bound by position, so each push must follow the order of the question marks: owner,
  // then type if given, then the search twice.
  std::vector<sql::Value> params{sql::text(query.owner_id)};
  if (query.project_type && !query.project_type->empty()) {
    where += " AND local_projects.project_type = ?";
    params.push_back(sql::text(*query.project_type));
  }
  if (!search.empty()) {
    // instr, not LIKE: the search is a plain substring, so "%" and "_" in it
    // match only themselves.
    where += std::string(" AND (instr(") + kFoldFunction + "(local_projects.name), ?) > 0 OR instr(" + kFoldFunction +
             "(COALESCE(local_projects.description, '')), ?) > 0)";
    // Bound twice, once for the name and once for the description.
    params.push_back(sql::text(search));
    params.push_back(sql::text(search));
  }
  // The sort text only picks between two fixed clauses and is not itself put into the SQL.
  // Anything but exactly "createdAt" sorts by last update.
  const char* order = query.sort_by && *query.sort_by == "createdAt" ? " ORDER BY local_projects.created_at DESC"
                                                                     : " ORDER BY local_projects.updated_at DESC";

  // The offset (page - 1) * limit; a page so far out that it leaves the
  // 64-bit range lies past the end of any table.
  const std::int64_t skipped_pages = page - 1;
  // Dividing the maximum tests the product without computing it, as a signed overflow would be
  // undefined. Page 3 with limit 20 skips 2 pages and gives offset 40.
  const bool reachable = skipped_pages <= std::numeric_limits<std::int64_t>::max() / limit;
  const std::int64_t offset = reachable ? skipped_pages * limit : 0;

  return db.with_connection([&](sql::Connection& conn) -> Result<LocalProjectListPage> {
    // Must come before the count, whose WHERE already calls the function, and on this same
    // connection, since SQLite registers functions per connection.
    if (!search.empty()) HX_TRY_STATUS(register_fold_function(conn));
    LocalProjectListPage out;
    auto counted = HX_TRY(conn.query_one("SELECT COUNT(*) AS total FROM local_projects" + where, params));
    if (counted) out.total = HX_TRY(counted->i64("total")).value_or(0);
    // The total is still returned, with no data, so a page far out of range looks like any other
    // page past the end.
    if (!reachable) return out;

    // Copied so that limit and offset can follow the filter values, matching LIMIT ? OFFSET ? at
    // the end of the statement.
    std::vector<sql::Value> page_params = params;
    page_params.push_back(sql::integer(limit));
    page_params.push_back(sql::integer(offset));
    auto rows = HX_TRY(conn.query(select_projects() + where + order + " LIMIT ? OFFSET ?", page_params));
    out.data.reserve(rows.size());
    for (const auto& row : rows) out.data.push_back(project_payload(HX_TRY(local_project_model_from_row(row))));
    return out;
  });
}

// Inserts or updates a project from its document and returns the document unchanged. The id is
// checked first, then the stored row is looked up, then the name is checked; nothing is written
// before all of these pass.
Result<json::Json> put_project(const Database& db, std::string_view owner_id, json::Json project) {
  // A member that is not a string counts as absent, so an id of 7 gives "Project id is required",
  // and a numeric description is stored as none. An empty string counts as present.
  auto text_member = [&project](std::string_view key) -> std::optional<std::string> {
    auto it = project.find(key);
    if (it == project.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!project.is_object()) return fail("Project id is required");
  auto id = text_member("id");
  if (!id) return fail("Project id is required");

  static const std::string find_sql = select_projects() + " WHERE local_projects.id = ? LIMIT 1";
  auto stored = HX_TRY(db.query_one(find_sql, {sql::text(*id)}));
  std::optional<std::string> trovel_owner_id;
  if (stored) trovel_owner_id = HX_TRY(local_project_model_from_row(*stored)).trovel_owner_id;

  auto name = text_member("name");
  if (!name) return fail("Project name is required");
  auto description = text_member("description");
  std::string project_type = text_member("projectType").value_or(std::string(kTrovelProjectType));
  std::string created_at = text_member("createdAt").value_or(time::now_rfc3339());
  // The document's own updatedAt wins over the clock, so the lists sort by what the document says.
  // These defaults go into the columns only and are not added to the payload.
  std::string updated_at = text_member("updatedAt").value_or(time::now_rfc3339());

  // created_at and trovel_owner_id are missing from the SET list: saving an existing project keeps
  // its first creation time and the link made by set_project_owner.
  static const std::string insert_sql =
      "INSERT INTO local_projects (" + repo::column_names(kLocalProjectColumns) + ") VALUES (" +
      repo::placeholders(kLocalProjectColumns.size()) +
      ") ON CONFLICT (id) DO UPDATE SET owner_id = excluded.owner_id, name = excluded.name, "
      "description = excluded.description, project_type = excluded.project_type, "
      "payload_json = excluded.payload_json, updated_at = excluded.updated_at";
  // The payload is copied, not moved, because `project` is still needed as the return value.
  LocalProjectModel row{.id = *id,
                        .owner_id = std::string(owner_id),
                        .name = *name,
                        .description = std::move(description),
                        .project_type = std::move(project_type),
                        .payload_json = project,
                        .created_at = std::move(created_at),
                        .updated_at = std::move(updated_at),
                        .trovel_owner_id = std::move(trovel_owner_id)};
  HX_TRY(db.execute(insert_sql, row_values(std::move(row), kLocalProjectColumnDescriptors)));
  return project;
}

// Both ids must match, so a project held under another owner id gives none, just as an unknown id
// does.
Result<std::optional<json::Json>> get_project(const Database& db, std::string_view id, std::string_view owner_id) {
  static const std::string sql =
      select_projects() + " WHERE local_projects.id = ? AND local_projects.owner_id = ? LIMIT 1";
  auto row = HX_TRY(db.query_one(sql, {sql::text(std::string(id)), sql::text(std::string(owner_id))}));
  if (!row) return std::optional<json::Json>{};
  return std::optional<json::Json>(project_payload(HX_TRY(local_project_model_from_row(*row))));
}

// Deletes only when the owner id matches too; when no row matches, the call still succeeds.
Status delete_project(const Database& db, std::string_view id, std::string_view owner_id) {
  HX_TRY(db.execute("DELETE FROM local_projects WHERE id = ? AND owner_id = ?",
                    {sql::text(std::string(id)), sql::text(std::string(owner_id))}));
  return ok();
}

}  // namespace hx::storage
