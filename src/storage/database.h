#pragma once
// The database handle: a small pool of SQLite connections on one file, shared
// by every command, tool and task of the process.
//
// Opening (both programs do it once, at start, before anything else touches
// the database):
//   init_database()          the desktop program: "com.halvex.app/trovel.sqlite3"
//                            under the application data folder, at most 4 connections
//   init_database_at(path)   halvex-mcp: the path it chose, at most 2 connections
// Each opens the pool, synchronises the schema with the table models and runs
// the pending migrations; the handle is returned only when all three succeed.
//
// Every connection the pool opens has the WAL journal, a 10-second busy
// timeout (a statement that meets another writer's lock retries for up to 10
// seconds before SQLite's busy error) and foreign-key enforcement on.
//
// Use (all calls block; code on the task pool moves them to the blocking pool
// with hx::Runtime::blocking_then):
//   Database db = HX_TRY(init_database_at(path));
//   auto rows = HX_TRY(db.query("SELECT * FROM local_projects WHERE owner_id = ?",
//                               {sql::text(owner)}));
//   HX_TRY(db.execute("DELETE FROM local_records WHERE project_id = ?", {sql::text(id)}));
//   // several statements on one connection:
//   auto n = HX_TRY(db.with_connection([&](sql::Connection& c) -> Result<int> { ... }));
//   // a read-then-write that must not interleave with another writer:
//   HX_TRY(db.transaction([&](sql::Connection& c) -> Status { ... }));
//
// The handle is cheap to copy; all copies share the pool, which closes its
// connections when the last copy goes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "storage/sqlite/connection.h"

struct sqlite3;

namespace hx::storage {

struct PoolOptions {
  unsigned max_connections = 4;
  // Connections kept open; the first one is opened by Database::open itself.
  unsigned min_connections = 1;
  // Longest wait for a free connection, opening a new one included.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  // An idle connection is closed after this long unused ...
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // ... and any connection is replaced after this long open.
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  // Busy timeout of every connection.
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(10);
  // Called with each new connection after its settings are applied (tests
  // install statement tracing through it).
  std::function<void(sqlite3*)> on_connect;
};

inline constexpr unsigned kDesktopMaxConnections = 4;
inline constexpr unsigned kConsoleMaxConnections = 2;

class Pool;

// A connection lent by the pool; it goes back when this object ends.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  sql::Connection& operator*() { return *conn_; }
  sql::Connection* operator->() { return conn_.get(); }
  sql::Connection& get() { return *conn_; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<sql::Connection> conn,
                   std::chrono::steady_clock::time_point opened_at);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<sql::Connection> conn_;
  std::chrono::steady_clock::time_point opened_at_;
};

class Database {
 public:
  // Opens the pool and its first connection (creating the file when missing),
  // without touching the schema. Failure: "Connection Error: ..." with SQLite's message.
  static Result<Database> open(const std::filesystem::path& path, PoolOptions options = {});

  // Lends one connection, waiting up to the acquire timeout for a free one.
  // Failure: "Connection Error: pool timed out while waiting for an open connection",
  // or the error of opening a new connection.
  Result<PooledConnection> acquire() const;

  // Runs `body(connection)` on one pooled connection; `body` returns a Result
  // or Status, which is returned.
  template <class F>
  auto with_connection(F&& body) const -> decltype(body(std::declval<sql::Connection&>())) {
    using R = decltype(body(std::declval<sql::Connection&>()));
    auto conn = acquire();
    if (!conn) return R(fail(std::move(conn.error())));
    return body(conn->get());
  }

  // Runs `body(connection)` inside BEGIN IMMEDIATE ... COMMIT on one pooled connection.
  template <class F>
  auto transaction(F&& body) const -> decltype(body(std::declval<sql::Connection&>())) {
    return with_connection([&](sql::Connection& c) { return c.transaction(body); });
  }

  // One statement on a pooled connection.
  Status exec(std::string_view sql) const;
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<sql::Value> params = {}) const;
  Result<std::int64_t> execute(std::string_view sql, std::span<const sql::Value> params) const;
  Result<std::vector<sql::Row>> query(std::string_view sql, std::initializer_list<sql::Value> params = {}) const;
  Result<std::vector<sql::Row>> query(std::string_view sql, std::span<const sql::Value> params) const;
  Result<std::optional<sql::Row>> query_one(std::string_view sql, std::initializer_list<sql::Value> params = {}) const;
  Result<std::optional<sql::Row>> query_one(std::string_view sql, std::span<const sql::Value> params) const;

  const std::filesystem::path& path() const;
  // Connections open now (lent and idle).
  unsigned open_connections() const;
  unsigned idle_connections() const;

 private:
  explicit Database(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

// The desktop program's database file: <app data>/com.halvex.app/trovel.sqlite3.
inline constexpr std::string_view kAppIdentifier = "com.halvex.app";
inline constexpr std::string_view kDatabaseFileName = "trovel.sqlite3";

// The desktop entry: resolves the application data folder ("Custom Error:
// unknown path" when it cannot), creates <app data>/com.halvex.app ("Custom
// Error: " with the file-system error when it cannot), then open_database
// with at most 4 connections.
Result<Database> init_database();
// The console entry: open_database with the given path and at most 2 connections.
Result<Database> init_database_at(const std::filesystem::path& path);
// The common stages: create the file's parent folder when the path has one,
// open the pool, synchronise the schema, run the pending migrations. When a
// later stage fails, the pool is released and its error returned unchanged.
Result<Database> open_database(const std::filesystem::path& path, PoolOptions options);

}  // namespace hx::storage
