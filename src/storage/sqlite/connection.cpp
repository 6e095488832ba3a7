/*
 * Runs SQL on one SQLite connection and turns the results into values that own their data.
 * Connection compiles the text or lends a statement from its cache, the values are bound, stepping
 * produces rows, and each cell is copied into a Value that Row's typed reads later check. Errors
 * are read from the shared sqlite3 handle, so they have to be built before another call on that
 * handle replaces them. A lent Statement points at a flag inside the connection's cache and must
 * therefore end before the connection does.
 */
#include "storage/sqlite/connection.h"

#include <map>

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "storage/error.h"

namespace hx::storage::sql {

// The case numbers here and in Statement::bind are the positions of the alternatives in Value, so
// reordering that variant means changing both switches.
const char* storage_class(const Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

namespace {

// The error of a column value that cannot be decoded as `expected`.
Error decode_error(std::string_view column, std::string_view message) {
  return query_error(fmt::format("error occurred while decoding column \"{}\": {}", column, message));
}

// The same for a value whose reader failed, that failure's kind kept.
Error decode_error(std::string_view column, const Error& cause) {
  return query_error(cause, fmt::format("error occurred while decoding column \"{}\": ", column));
}

// Row::names returns a reference, so a default-constructed Row needs a list that outlives the
// call; the static one serves all such rows.
const std::vector<std::string>& empty_names() {
  static const std::vector<std::string> names;
  return names;
}

Error mismatch(std::string_view column, const Value& v, std::string_view wanted) {
  return decode_error(column,
                      fmt::format("mismatched types; the value is {} but {} was asked for", storage_class(v), wanted));
}

}  // namespace

// ---- Row ----

const std::vector<std::string>& Row::names() const { return names_ ? *names_ : empty_names(); }

// The comparison is exact and case-sensitive, and the scan stops at the shorter of the two lists.
// If two columns are both named "id", the left one is found. The pointer is into this row's own
// values and ends with them.
const Value* Row::find(std::string_view column) const {
  const auto& n = names();
  for (std::size_t i = 0; i < n.size() && i < values_.size(); ++i) {
    if (n[i] == column) return &values_[i];
  }
  return nullptr;
}

Result<std::optional<std::string>> Row::text(std::string_view column) const {
  const Value* v = find(column);
  if (!v || is_null(*v)) return std::optional<std::string>{};
  if (auto* s = std::get_if<std::string>(v)) return std::optional<std::string>(*s);
  return fail(mismatch(column, *v, "TEXT"));
}

Result<std::optional<std::int64_t>> Row::i64(std::string_view column) const {
  const Value* v = find(column);
  if (!v || is_null(*v)) return std::optional<std::int64_t>{};
  if (auto* i = std::get_if<std::int64_t>(v)) return std::optional<std::int64_t>(*i);
  return fail(mismatch(column, *v, "INTEGER"));
}

// Reads through i64, so NULL, a missing column and a wrong storage class behave as they do there;
// the range check is added on top. 2147483647 is returned, while 2147483648 fails instead of
// wrapping to a negative number.
Result<std::optional<std::int32_t>> Row::i32(std::string_view column) const {
  const auto wide = HX_TRY(i64(column));
  if (!wide) return std::optional<std::int32_t>{};
  const std::int64_t x = *wide;
  if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max()) {
    return fail(decode_error(column, fmt::format("integer {} is out of range for a 32-bit integer", x)));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(x));
}

Result<std::optional<double>> Row::f64(std::string_view column) const {
  const Value* v = find(column);
  if (!v || is_null(*v)) return std::optional<double>{};
  if (auto* d = std::get_if<double>(v)) return std::optional<double>(*d);
  // Beyond 2^53 not every integer has an exact double: 9007199254740993 becomes 9007199254740992.
  if (auto* i = std::get_if<std::int64_t>(v)) return std::optional<double>(static_cast<double>(*i));
  return fail(mismatch(column, *v, "REAL"));
}

Result<std::optional<json::Json>> Row::json(std::string_view column) const {
  const Value* v = find(column);
  if (!v || is_null(*v)) return std::optional<json::Json>{};
  auto* s = std::get_if<std::string>(v);
  if (!s) return fail(mismatch(column, *v, "TEXT"));
  json::ParseOptions options;
  // A stored document that repeats a key is still readable; rejecting it here would make the whole
  // column value an error.
  options.reject_duplicate_keys = false;
  options.max_depth = json::kMaxDepth;
  auto parsed = json::parse(*s, options);
  if (!parsed) return fail(decode_error(column, parsed.error()));
  return std::optional<json::Json>(std::move(*parsed));
}

Result<std::optional<Blob>> Row::blob(std::string_view column) const {
  const Value* v = find(column);
  if (!v || is_null(*v)) return std::optional<Blob>{};
  if (auto* b = std::get_if<Blob>(v)) return std::optional<Blob>(*b);
  return fail(mismatch(column, *v, "BLOB"));
}

// ---- Statement ----

namespace {
// Ends a statement: a lent one goes back to its cache ready for the next use.
void release_statement(sqlite3_stmt* stmt, bool* lent) {
  if (!stmt) return;
  // A non-null pointer marks a statement owned by the cache, which finalises it later; finalising
  // it here would leave the cache with a dangling handle.
  if (lent) {
    // SQLite refuses new bindings on a statement that is part-way through its rows, so it is reset
    // before it becomes available again. Clearing the bindings also frees the copied values and
    // keeps them out of the next use.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    *lent = false;
  } else {
    sqlite3_finalize(stmt);
  }
}
}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), names_(std::move(other.names_)), lent_(other.lent_) {
  // The source gives up both pointers, so its destructor does nothing. Otherwise returning a
  // Statement by value would finalise it or hand it back to the cache while the new owner still
  // uses it.
  other.stmt_ = nullptr;
  other.lent_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is ended first, since its handle and lent flag are overwritten
    // below.
    release_statement(stmt_, lent_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    names_ = std::move(other.names_);
    lent_ = other.lent_;
    other.stmt_ = nullptr;
    other.lent_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release_statement(stmt_, lent_); }

// Reads the connection's most recent error, so it has to be called straight after the failing
// SQLite call.
Error Statement::error() const {
  return query_error(sqlite_error_kind(sqlite3_extended_errcode(db_)), sqlite3_errmsg(db_));
}

namespace {
Status check_bind(int rc, sqlite3* db) {
  if (rc == SQLITE_OK) return ok();
  return fail(query_error(sqlite_error_kind(rc), sqlite3_errmsg(db)));
}
}  // namespace

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement runs. The length is passed along, so no terminating NUL is needed.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), db_);
}
Status Statement::bind_int(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), db_);
}
Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value), db_);
}
Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index), db_); }
Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT), db_);
}

Status Statement::bind(int index, const Value& value) {
  switch (value.index()) {
    case 0: return bind_null(index);
    case 1: return bind_int(index, std::get<std::int64_t>(value));
    case 2: return bind_double(index, std::get<double>(value));
    case 3: return bind_text(index, std::get<std::string>(value));
    default: return bind_blob(index, std::get<Blob>(value));
  }
}

Status Statement::bind_all(std::span<const Value> values) {
  // SQLite reports the largest parameter number, not the number of placeholders: "?1 = a OR ?1 =
  // b" takes one value. The count is compared because SQLite would treat an unbound parameter as
  // NULL without an error.
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(expected) != values.size()) {
    return fail(
        query_error(fmt::format("the statement takes {} parameters but {} were given", expected, values.size())));
  }
  // Parameters count from 1, so values[0] goes to parameter 1. The first failing bind ends the
  // loop with its error.
  for (std::size_t i = 0; i < values.size(); ++i) HX_TRY_STATUS(bind(static_cast<int>(i + 1), values[i]));
  return ok();
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, which is itself a call on the connection. After the reset
  // the statement can be bound and run again.
  Error e = error();
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Status Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(error());
  return ok();
}

Status Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  return ok();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  // SQLite gives a null pointer for an index out of range or when memory runs out, and a
  // std::string must not be built from one.
  return name ? name : "";
}

Value Statement::value(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return Value{static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index))};
    case SQLITE_FLOAT: return Value{sqlite3_column_double(stmt_, index)};
    case SQLITE_TEXT: {
      // The text is fetched before its byte count, because fetching may convert the value and the
      // count refers to the converted form. Using the count keeps NUL characters inside the text.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      const int n = sqlite3_column_bytes(stmt_, index);
      return Value{std::string(p ? p : "", static_cast<std::size_t>(n))};
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      const int n = sqlite3_column_bytes(stmt_, index);
      // A zero-length blob comes back as a null pointer with n = 0, which yields an empty Blob and
      // not NULL.
      return Value{Blob(p, p + n)};
    }
    default: return Value{};
  }
}

Row Statement::row() const {
  const int n = column_count();
  // The names are read once per Statement and shared: a result of 1000 rows holds one name list,
  // kept alive by the rows even after the Statement ends.
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) names->push_back(column_name(i));
    names_ = std::move(names);
  }
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(value(i));
  return Row(names_, std::move(values));
}

Result<std::vector<Row>> Statement::all() {
  std::vector<Row> rows;
  while (HX_TRY(step())) rows.push_back(row());
  return rows;
}

Result<std::optional<Row>> Statement::first() {
  if (!HX_TRY(step())) return std::optional<Row>{};
  std::optional<Row> r(row());
  // The row already owns its values, so the statement can be reset at once; left part-way through
  // its rows, it would keep its read transaction open.
  sqlite3_reset(stmt_);
  return r;
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path) {
  // An absolute path never starts with "file:", so SQLite cannot take it for
  // a URI even where URI file names are switched on at build time.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection, so callers must keep to one thread at a
  // time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(absolute.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the detailed message, which is copied
    // before the handle is closed; without a handle the text comes from the code alone.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return fail(connection_error(sqlite_error_kind(rc), message));
  }
  // From here on, result codes carry the detailed cause, and those are what later errors pass to
  // sqlite_error_kind.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// Compiled statements by SQL text, owned here and lent out one user at a time. The struct's
// address survives a move of the Connection, so the flags held by lent Statements stay valid.
struct Connection::StatementCache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;
    bool lent = false;
    // The clock's value at the last lending; the smallest value marks the entry unused for
    // longest.
    std::uint64_t used = 0;
  };
  // Keyed by the SQL text; entries stay put while others come and go, so a
  // lent entry's flag keeps its address.
  std::map<std::string, Entry, std::less<>> entries;
  std::uint64_t clock = 0;

  ~StatementCache() {
    for (auto& [sql, entry] : entries) sqlite3_finalize(entry.stmt);
  }
  // Finalises the least recently used entry that is not lent.
  void evict_one() {
    auto victim = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // With used values 5, 3 and 9, where the entry with 3 is lent, the entry with 5 goes. If all
      // are lent, there is no victim and nothing is removed.
      if (!it->second.lent && (victim == entries.end() || it->second.used < victim->second.used)) victim = it;
    }
    if (victim == entries.end()) return;
    sqlite3_finalize(victim->second.stmt);
    entries.erase(victim);
  }
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Same order as in the destructor: the cached statements are finalised while their connection
    // is still open.
    cache_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  cache_.reset();  // statements go before their connection
  // sqlite3_close_v2 puts off the real close while a statement made by prepare is still alive.
  if (db_) sqlite3_close_v2(db_);
}

std::size_t Connection::cached_statements() const { return cache_ ? cache_->entries.size() : 0; }

Result<Statement> Connection::cached(std::string_view sql) {
  // A move leaves the source without a cache, so the pointer can be null here.
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto it = cache_->entries.find(sql);
  // Resetting the shared statement would cut off the outer user still reading its rows. The
  // separate one has no lent flag and is finalised when it ends.
  if (it != cache_->entries.end() && it->second.lent) return prepare(sql);
  if (it == cache_->entries.end()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return fail(error());
    // Empty text or a lone comment compiles without an error but gives no statement.
    if (!stmt) return fail(query_error("the SQL text holds no statement"));
    // Room is made before the new entry goes in: with used = 0 and not yet lent, it would itself
    // be the first choice for eviction.
    if (cache_->entries.size() >= kStatementCacheSize) cache_->evict_one();
    it = cache_->entries.emplace(std::string(sql), StatementCache::Entry{stmt, nullptr, false, 0}).first;
  }
  StatementCache::Entry& entry = it->second;
  entry.lent = true;
  entry.used = ++cache_->clock;
  Statement lent(db_, entry.stmt);
  // Ties the Statement to its entry, so that ending it clears the flag instead of finalising the
  // handle.
  lent.lent_ = &entry.lent;
  return lent;
}

Error Connection::error() const {
  return query_error(sqlite_error_kind(sqlite3_extended_errcode(db_)), sqlite3_errmsg(db_));
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a string_view need not have, so the text is copied.
  std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string detail = message ? message : sqlite3_errmsg(db_);
    // The message was allocated by SQLite and must be released with its own function, which
    // accepts null; the text has been copied by then.
    sqlite3_free(message);
    return fail(query_error(sqlite_error_kind(rc), detail));
  }
  return ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return fail(error());
  if (!stmt) return fail(query_error("the SQL text holds no statement"));
  return Statement(db_, stmt);
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::span<const Value> params) {
  auto stmt = HX_TRY(cached(sql));
  HX_TRY_STATUS(stmt.bind_all(params));
  // Rows the statement may return are dropped, but it must reach its end for the change to be
  // complete and counted.
  while (HX_TRY(stmt.step())) {}
  // SQLite counts the latest INSERT, UPDATE or DELETE; a statement of another kind leaves the
  // earlier number in place.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<Value> params) {
  return execute(sql, std::span<const Value>(params.begin(), params.size()));
}

Result<std::vector<Row>> Connection::query(std::string_view sql, std::span<const Value> params) {
  auto stmt = HX_TRY(cached(sql));
  HX_TRY_STATUS(stmt.bind_all(params));
  return stmt.all();
}

Result<std::vector<Row>> Connection::query(std::string_view sql, std::initializer_list<Value> params) {
  return query(sql, std::span<const Value>(params.begin(), params.size()));
}

Result<std::optional<Row>> Connection::query_one(std::string_view sql, std::span<const Value> params) {
  auto stmt = HX_TRY(cached(sql));
  HX_TRY_STATUS(stmt.bind_all(params));
  return stmt.first();
}

Result<bool> Connection::query_one_text(std::string_view sql, std::span<const Value> params,
                                        const std::function<Status(std::string_view)>& use) {
  // While `use` runs, this statement stays lent, so the same SQL run from inside it gets a
  // separate statement and the buffer being read is left alone.
  auto stmt = HX_TRY(cached(sql));
  HX_TRY_STATUS(stmt.bind_all(params));
  const bool row = HX_TRY(stmt.step());
  if (!row) return false;
  sqlite3_stmt* raw = stmt.raw();
  // The storage class is checked before the text is fetched, because SQLite would otherwise
  // convert a number or blob to text and hide the mismatch.
  switch (sqlite3_column_type(raw, 0)) {
    case SQLITE_NULL: return false;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      const int n = sqlite3_column_bytes(raw, 0);
      // An error from `use` becomes this call's error; the statement is released on that path too.
      HX_TRY_STATUS(use(std::string_view(p ? p : "", static_cast<std::size_t>(n))));
      return true;
    }
    default: return fail(mismatch(sqlite3_column_name(raw, 0), stmt.value(0), "TEXT"));
  }
}

Result<std::optional<Row>> Connection::query_one(std::string_view sql, std::initializer_list<Value> params) {
  return query_one(sql, std::span<const Value>(params.begin(), params.size()));
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// Belongs to this connection, and is 0 until it has inserted a row.
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace hx::storage::sql
