#pragma once
// A thin layer over the SQLite C API: one connection, prepared statements with
// bound values, and rows read into owned values.
//
//   auto conn = HX_TRY(sql::Connection::open(path));          // "Connection Error: ..."
//   HX_TRY_STATUS(conn.exec("CREATE TABLE t (a text)"));        // unprepared text
//   HX_TRY(conn.execute("INSERT INTO t (a) VALUES (?)", {sql::text("x")}));
//   auto rows = HX_TRY(conn.query("SELECT a FROM t WHERE a = ?", {sql::text("x")}));
//   auto a = HX_TRY(rows[0].text("a"));                          // std::optional<std::string>
//
// Every SQL failure is a "Query Error: " with SQLite's message. Values from
// outside are always bound, never pasted into SQL text. A connection is used
// by one thread at a time (the pool hands it to one user).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/sqlite/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hx::storage::sql {

// One result row, owned: the column names of its statement and one value per
// column. Typed reads look a column up by name and give:
//   - std::nullopt when the row has no such column or the value is NULL;
//   - the value when its storage class fits the type asked for;
//   - a "Query Error: " naming the column otherwise (a blob where a text is
//     asked for, a real where an integer is asked for, an integer outside the
//     32-bit range for i32, a text that is no JSON document for json).
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const;
  const Value& at(std::size_t index) const { return values_.at(index); }
  // The value of the first column of that name; nullptr when the row has none.
  const Value* find(std::string_view column) const;

  Result<std::optional<std::string>> text(std::string_view column) const;
  Result<std::optional<std::int32_t>> i32(std::string_view column) const;
  Result<std::optional<std::int64_t>> i64(std::string_view column) const;
  // Reals; integers are converted to the nearest double.
  Result<std::optional<double>> f64(std::string_view column) const;
  // A text holding one JSON document, nested at most 127 deep.
  Result<std::optional<json::Json>> json(std::string_view column) const;
  Result<std::optional<Blob>> blob(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection;

// A prepared statement. Parameters are numbered from 1.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, const Value& value);
  Status bind_text(int index, std::string_view value);
  Status bind_int(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_null(int index);
  Status bind_blob(int index, std::span<const std::uint8_t> value);
  // Binds values to parameters 1..n.
  Status bind_all(std::span<const Value> values);

  // Runs to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Makes the statement runnable again; bindings stay.
  Status reset();
  Status clear_bindings();

  int column_count() const;
  std::string column_name(int index) const;
  // The current row as an owned Row.
  Row row() const;
  // Typed reads of the current row by position, with the rules of Row.
  Value value(int index) const;

  // Steps to the end, collecting every row.
  Result<std::vector<Row>> all();
  // Steps once: the first row, or none.
  Result<std::optional<Row>> first();

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  mutable std::shared_ptr<const std::vector<std::string>> names_;
  // A statement lent by its connection's cache: ending it resets it and
  // clears its bindings instead of finalising it.
  bool* lent_ = nullptr;
};

class Connection {
 public:
  // Opens (creating when missing) the file at `path` for reading and writing.
  // The path is used as a plain file name: no URI form, so "?", "#" or "%" in
  // it are ordinary characters. A relative path is taken against the working
  // directory. Failure: "Connection Error: " with SQLite's message.
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs SQL text as it is, with no parameters (one or more statements).
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds and runs one statement to its end; yields the number of rows changed.
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Value> params = {});
  Result<std::int64_t> execute(std::string_view sql, std::span<const Value> params);
  Result<std::vector<Row>> query(std::string_view sql, std::initializer_list<Value> params = {});
  Result<std::vector<Row>> query(std::string_view sql, std::span<const Value> params);
  Result<std::optional<Row>> query_one(std::string_view sql, std::initializer_list<Value> params = {});
  Result<std::optional<Row>> query_one(std::string_view sql, std::span<const Value> params);
  // Like query_one for the first column of the first row, handed to `use`
  // straight from SQLite's own buffer (valid only during the call) instead
  // of copied out. False, without a call, when there is no row or the value
  // is NULL; another storage class fails as Row::text fails it.
  Result<bool> query_one_text(std::string_view sql, std::span<const Value> params,
                              const std::function<Status(std::string_view)>& use);

  // Runs `body(*this)` inside BEGIN IMMEDIATE ... COMMIT; rolls back when the
  // body fails (its error is returned) or the commit fails. `body` returns
  // Status or Result<T>. BEGIN IMMEDIATE takes the write lock at once, so a
  // read-then-write body cannot fail half-way on a lock upgrade; it waits up
  // to the busy timeout for another writer.
  template <class F>
  auto transaction(F&& body) -> decltype(body(std::declval<Connection&>())) {
    using R = decltype(body(std::declval<Connection&>()));
    if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return R(fail(std::move(begun.error())));
    R result = body(*this);
    if (!result) {
      (void)exec("ROLLBACK");
      return result;
    }
    if (auto committed = exec("COMMIT"); !committed) {
      (void)exec("ROLLBACK");
      return R(fail(std::move(committed.error())));
    }
    return result;
  }

  // True when no transaction is open.
  bool autocommit() const;
  // Statements kept prepared by execute, query and query_one (at most
  // kStatementCacheSize, each prepared once with SQLITE_PREPARE_PERSISTENT
  // and reset between uses).
  std::size_t cached_statements() const;
  static constexpr std::size_t kStatementCacheSize = 64;
  std::int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  Error error() const;
  // A cached statement for `sql`, lent until the Statement ends; a fresh one
  // when the cached one is in use (a statement run from inside another).
  Result<Statement> cached(std::string_view sql);

  struct StatementCache;
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

}  // namespace hx::storage::sql
