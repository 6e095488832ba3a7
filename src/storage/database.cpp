/*
 * Lends pooled SQLite connections to the process and opens the database in stages. Copies of
 * Database share one Pool; acquire takes an idle connection, opens a new one below the limit, or
 * waits, and PooledConnection hands its connection back through release, which wakes one waiter. A
 * single mutex guards the idle queue and the open count, while acquire and release do their slow
 * SQLite work (opening, closing, rolling back) outside it. open_database fixes the order at start:
 * folder, pool, schema, migrations.
 */
#include "storage/database.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "platform/known_folders.h"
#include "storage/error.h"

namespace hx::storage {

using Clock = std::chrono::steady_clock;

namespace {

// Applies the per-connection settings: busy timeout, WAL journal, foreign keys.
Status configure_connection(sql::Connection& conn, std::chrono::milliseconds busy_timeout) {
  // The busy timeout first, so that switching the journal waits for another
  // program's lock instead of failing at once.
  if (sqlite3_busy_timeout(conn.raw(), static_cast<int>(busy_timeout.count())) != SQLITE_OK) {
    return fail(connection_error(sqlite3_errmsg(conn.raw())));
  }
  // Switching a new file to WAL needs an exclusive lock, and SQLite answers
  // "database is locked" at once, without its busy handler, while another
  // program opens the same file: retry within the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
  // The switch is tried at least once, even with a busy timeout of zero, because the deadline is
  // looked at only after a failed attempt. An error of any kind other than busy ends the loop at
  // once.
  for (;;) {
    auto mode = conn.query_one("PRAGMA journal_mode = WAL");
    if (mode) break;
    if (!mode.error().is(ErrorKind::busy) || std::chrono::steady_clock::now() >= deadline) {
      return fail(connection_error(mode.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SQLite keeps foreign-key enforcement per connection, not in the file, so it has to be turned
  // on for each connection opened.
  if (auto fk = conn.exec("PRAGMA foreign_keys = ON"); !fk) { return fail(connection_error(fk.error())); }
  return ok();
}

}  // namespace

// Must be owned by a shared_ptr before acquire runs, since each loan takes shared_from_this(). The
// loan thereby keeps the pool alive even after the last Database copy has gone.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::filesystem::path path, PoolOptions options) : path_(std::move(path)), options_(std::move(options)) {
    // With a limit of 0, acquire could neither find nor open a connection and would always time
    // out. The maximum is corrected first because the next line clamps the minimum to it: a
    // maximum of 2 with a minimum of 4 keeps 2.
    if (options_.max_connections == 0) options_.max_connections = 1;
    if (options_.min_connections > options_.max_connections) options_.min_connections = options_.max_connections;
  }

  // Touches neither the mutex nor the count, so callers can run it unlocked and must do the
  // counting in open_ themselves.
  Result<std::unique_ptr<sql::Connection>> open_one() {
    auto conn = HX_TRY(sql::Connection::open(path_));
    HX_TRY_STATUS(configure_connection(conn, options_.busy_timeout));
    if (options_.on_connect) options_.on_connect(conn.raw());
    return std::make_unique<sql::Connection>(std::move(conn));
  }

  // Opens the kept connections; the first failure is returned.
  Status fill() {
    for (unsigned i = 0; i < options_.min_connections; ++i) {
      auto conn = HX_TRY(open_one());
      std::lock_guard lock(mutex_);
      // Counted only after a successful open. Here no other thread knows the pool yet, so no slot
      // has to be reserved beforehand as in acquire.
      ++open_;
      idle_.push_back(Idle{std::move(conn), Clock::now(), Clock::now()});
    }
    return ok();
  }

  Result<PooledConnection> acquire() {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      // release appends at the back, so the front is the connection that has waited longest, and
      // stale ones are met first.
      while (!idle_.empty()) {
        Idle item = std::move(idle_.front());
        idle_.pop_front();
        const auto now = Clock::now();
        // With the default options a connection opened 31 minutes ago is closed in any case, while
        // one unused for 11 minutes is closed only when more than one is open, so the idle rule
        // does not shrink the pool below its minimum.
        const bool stale = now - item.opened_at >= options_.max_lifetime ||
                           (now - item.idle_since >= options_.idle_timeout && open_ > options_.min_connections);
        if (stale) {
          // The slot is given up before the mutex is released, and the closing itself happens
          // unlocked so that other threads are not held up. The loop then looks at idle_ afresh,
          // as it may have changed meanwhile.
          --open_;
          lock.unlock();
          item.conn.reset();
          lock.lock();
          continue;
        }
        lock.unlock();
        // The check before handing out: a connection must come back without a
        // transaction left open by its previous user.
        if (!item.conn->autocommit()) (void)item.conn->exec("ROLLBACK");
        // The original opening time travels with the loan, so the lifetime is measured from the
        // opening and not from the latest use.
        return PooledConnection(shared_from_this(), std::move(item.conn), item.opened_at);
      }
      if (open_ < options_.max_connections) {
        // The slot is reserved before unlocking. Otherwise, with a limit of 2 and one connection
        // open, two threads could both see 1 and end up with three connections.
        ++open_;
        lock.unlock();
        auto conn = open_one();
        if (!conn) {
          lock.lock();
          // The reserved slot is returned and one waiter is woken, which can then try to open a
          // connection itself.
          --open_;
          available_.notify_one();
          return fail(std::move(conn.error()));
        }
        return PooledConnection(shared_from_this(), std::move(*conn), Clock::now());
      }
      // A timeout is an error only when there is still neither an idle connection nor a free slot;
      // if one appeared at the last moment, the loop goes round and uses it. Spurious wake-ups
      // also just repeat the checks.
      if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= options_.max_connections) {
        return fail(connection_error(ErrorKind::busy, "pool timed out while waiting for an open connection"));
      }
    }
  }

  void release(std::unique_ptr<sql::Connection> conn, Clock::time_point opened_at) {
    // A ROLLBACK that fails leaves the transaction open, which the check before handing out retries.
    if (!conn->autocommit()) (void)conn->exec("ROLLBACK");
    // Only the lifetime matters here; the idle timeout is judged in acquire, when the connection
    // is next considered.
    const bool retire = Clock::now() - opened_at >= options_.max_lifetime;
    std::unique_lock lock(mutex_);
    if (retire) {
      --open_;
      lock.unlock();
      conn.reset();
      lock.lock();
    } else {
      idle_.push_back(Idle{std::move(conn), Clock::now(), opened_at});
    }
    // Both branches leave something for a waiter, either an idle connection or a free slot, so one
    // is woken each time.
    available_.notify_one();
  }

  const std::filesystem::path& path() const { return path_; }
  // Includes slots that acquire has reserved for connections still being opened.
  unsigned open_count() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  unsigned idle_count() {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(idle_.size());
  }

 private:
  struct Idle {
    std::unique_ptr<sql::Connection> conn;
    Clock::time_point idle_since;
    Clock::time_point opened_at;
  };

  std::filesystem::path path_;
  PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<Idle> idle_;
  // Connections idle, lent or being opened; guarded by mutex_ and kept at or below
  // max_connections. A path that drops a connection must lower it, or the slot is lost for good.
  unsigned open_ = 0;
};

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<sql::Connection> conn,
                                   Clock::time_point opened_at)
    : pool_(std::move(pool)), conn_(std::move(conn)), opened_at_(opened_at) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first. Overwriting conn_ would close it while the pool
    // still counted it as open.
    if (pool_ && conn_) pool_->release(std::move(conn_), opened_at_);
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    opened_at_ = other.opened_at_;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  // A moved-from object holds null pointers and returns nothing. pool_ is still held during the
  // call, so the pool exists until release has finished.
  if (pool_ && conn_) pool_->release(std::move(conn_), opened_at_);
}

// ---- Database ----

Result<Database> Database::open(const std::filesystem::path& path, PoolOptions options) {
  auto pool = std::make_shared<Pool>(path, std::move(options));
  HX_TRY_STATUS(pool->fill());
  return Database(std::move(pool));
}

Result<PooledConnection> Database::acquire() const { return pool_->acquire(); }

// Each call may get a different connection, and release rolls back an open transaction, so a BEGIN
// sent this way does not reach the next call. Use transaction() or with_connection() for
// statements that belong together.
Status Database::exec(std::string_view sql) const {
  return with_connection([&](sql::Connection& c) { return c.exec(sql); });
}

Result<std::int64_t> Database::execute(std::string_view sql, std::span<const sql::Value> params) const {
  return with_connection([&](sql::Connection& c) { return c.execute(sql, params); });
}

Result<std::int64_t> Database::execute(std::string_view sql, std::initializer_list<sql::Value> params) const {
  // The span points into the caller's initializer list, which lives until the blocking call has
  // returned.
  return execute(sql, std::span<const sql::Value>(params.begin(), params.size()));
}

Result<std::vector<sql::Row>> Database::query(std::string_view sql, std::span<const sql::Value> params) const {
  return with_connection([&](sql::Connection& c) { return c.query(sql, params); });
}

Result<std::vector<sql::Row>> Database::query(std::string_view sql, std::initializer_list<sql::Value> params) const {
  return query(sql, std::span<const sql::Value>(params.begin(), params.size()));
}

Result<std::optional<sql::Row>> Database::query_one(std::string_view sql, std::span<const sql::Value> params) const {
  return with_connection([&](sql::Connection& c) { return c.query_one(sql, params); });
}

Result<std::optional<sql::Row>> Database::query_one(std::string_view sql,
                                                    std::initializer_list<sql::Value> params) const {
  return query_one(sql, std::span<const sql::Value>(params.begin(), params.size()));
}

const std::filesystem::path& Database::path() const { return pool_->path(); }
unsigned Database::open_connections() const { return pool_->open_count(); }
unsigned Database::idle_connections() const { return pool_->idle_count(); }

}  // namespace hx::storage

// ---- Opening ----

#include "storage/migrator/runner.h"
#include "storage/schema_sync.h"

namespace hx::storage {

Result<Database> open_database(const std::filesystem::path& path, PoolOptions options) {
  const auto parent = path.parent_path();
  // A bare file name such as "data.sqlite3" has an empty parent path, and then there is no folder
  // to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(custom_error(ec.message()));
  }
  auto db = HX_TRY(Database::open(path, std::move(options)));
  HX_TRY_STATUS(sync_schema(db));
  HX_TRY_STATUS(run_migrations(db));
  return db;
}

Result<Database> init_database_at(const std::filesystem::path& path) {
  return open_database(path, PoolOptions{.max_connections = kConsoleMaxConnections});
}

Result<Database> init_database() {
  auto base = platform::app_data_dir();
  if (!base) return fail(custom_error("unknown path"));
  const auto folder = *base / kAppIdentifier;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(custom_error(ec.message()));
  return open_database(folder / kDatabaseFileName, PoolOptions{.max_connections = kDesktopMaxConnections});
}

}  // namespace hx::storage
