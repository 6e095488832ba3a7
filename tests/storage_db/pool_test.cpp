/*
 * Exercises the connection pool behind Database on real SQLite files, each test in its own
 * temporary directory. A test opens a Database, often with chosen PoolOptions, then either borrows
 * connections with acquire or lets exec, execute, query_one and transaction borrow for it, and
 * checks the connection count, the settings, the stored rows or the error that results. Two
 * Database handles on one path act as separate users of a file, so that lock waits can be seen.
 * Where threads must meet, promises fix the order of events, and a short wait_for that times out
 * shows a user still blocked.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/database.h"
#include "support/test_support.h"

namespace hx::storage {
namespace {

using namespace std::chrono_literals;

std::string pragma_text(sql::Connection& c, const char* sql) {
  auto row = c.query_one(sql);
  EXPECT_TRUE(row && *row) << (row ? "" : row.error().text);
  const auto& v = (*row)->at(0);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return "?";
}

TEST(Pool, EveryConnectionHasWalBusyTimeoutAndForeignKeys) {
  test::TempDir dir;
  auto db = Database::open(dir / "a.sqlite3", PoolOptions{.max_connections = 2});
  ASSERT_TRUE(db) << db.error().text;
  EXPECT_EQ(db->open_connections(), 1u);  // the kept connection is opened at once
  EXPECT_TRUE(std::filesystem::exists(dir / "a.sqlite3"));
  auto first = db->acquire();
  auto second = db->acquire();  // a fresh connection: the settings are per connection
  // Both are held at the same time, so the pool cannot have lent one connection twice.
  ASSERT_TRUE(first && second);
  for (auto* c : {&first->get(), &second->get()}) {
    EXPECT_EQ(pragma_text(*c, "PRAGMA journal_mode"), "wal");
    // The options above leave the busy timeout out, so these 10000 milliseconds are the default.
    EXPECT_EQ(pragma_text(*c, "PRAGMA busy_timeout"), "10000");
    EXPECT_EQ(pragma_text(*c, "PRAGMA foreign_keys"), "1");
  }
}

TEST(Pool, PathIsAPlainFileNameNotAUri) {
  test::TempDir dir;
  // Characters that a URL would read as query, fragment or escape.
  for (const char* name : {"we?ird#name%20x.sqlite3", "file:looks-like-uri.sqlite3", "spa ce ü.sqlite3"}) {
    auto db = Database::open(dir / name);
    ASSERT_TRUE(db) << name << ": " << db.error().text;
    // Writing a table makes sure the file checked next is the one the handle really uses, not
    // merely one that opened.
    ASSERT_TRUE(db->exec("CREATE TABLE t (a text)")) << name;
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
}

TEST(Pool, OpeningFailureIsAConnectionError) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "is-a-folder");
  auto db = Database::open(dir / "is-a-folder");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().text.starts_with("Connection Error: ")) << db.error().text;

  // 4096 bytes of 'x' lack the SQLite file header. SQLite itself notices this when it first reads
  // the file, so the failure shows here because opening already does work on the file.
  test::write_file(dir / "garbage.sqlite3", std::string(4096, 'x'));
  auto bad = Database::open(dir / "garbage.sqlite3");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("Connection Error: ")) << bad.error().text;
}

TEST(Pool, UserBeyondTheMaximumWaitsForAFreeConnection) {
  test::TempDir dir;
  auto db = Database::open(dir / "a.sqlite3", PoolOptions{.max_connections = 4});
  ASSERT_TRUE(db);
  // Holding the lent connections in a vector keeps them out of the pool until an element is
  // destroyed.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) {
    auto c = db->acquire();
    ASSERT_TRUE(c) << c.error().text;
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(db->open_connections(), 4u);

  // Set from inside the task, so the 50 ms below start once the thread is running; a slow thread
  // start cannot pass for waiting.
  std::promise<void> started;
  auto fifth = std::async(std::launch::async, [&] {
    started.set_value();
    return db->query_one("SELECT 5");
  });
  started.get_future().wait();
  // The fifth user is still waiting while all four are lent.
  EXPECT_EQ(fifth.wait_for(50ms), std::future_status::timeout);
  // Destroying one PooledConnection hands it back, which is what lets the waiting query go on.
  held.pop_back();
  auto r = fifth.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(std::get<std::int64_t>((*r)->at(0)), 5);
  // Still four: the fifth user got the returned connection and no further one was opened.
  EXPECT_EQ(db->open_connections(), 4u);
}

TEST(Pool, WaitEndsWithTheTimeoutText) {
  test::TempDir dir;
  auto db = Database::open(dir / "a.sqlite3", PoolOptions{.max_connections = 1, .acquire_timeout = 30ms});
  ASSERT_TRUE(db);
  // Stays alive to the end of the test, so the next acquire can end in no other way than by its 30
  // ms running out.
  auto only = db->acquire();
  ASSERT_TRUE(only);
  auto second = db->acquire();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Connection Error: pool timed out while waiting for an open connection");
  EXPECT_EQ(second.error().kind, ErrorKind::busy);
}

// A write that finds another handle's write lock after its busy timeout is
// told apart by its kind; the text stays SQLite's.
TEST(Pool, LockedWriteIsBusy) {
  test::TempDir dir;
  auto a = Database::open(dir / "shared.sqlite3");
  // With a busy timeout of 0 ms this handle gives up on a lock at once, which keeps the test
  // short.
  auto b = Database::open(dir / "shared.sqlite3", PoolOptions{.busy_timeout = 0ms});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE t (who text)"));
  auto holder = a->acquire();
  ASSERT_TRUE(holder);
  // BEGIN IMMEDIATE takes the write lock straight away, without a write; a plain BEGIN would take
  // none until the first statement needed it.
  ASSERT_TRUE(holder->get().exec("BEGIN IMMEDIATE"));
  auto blocked = b->execute("INSERT INTO t (who) VALUES ('b')");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "Query Error: database is locked");
  EXPECT_EQ(blocked.error().kind, ErrorKind::busy);
  ASSERT_TRUE(holder->get().exec("COMMIT"));
  // The same statement on the same handle succeeds once the lock is gone, so the busy error left
  // nothing behind that blocks later writes.
  auto written = b->execute("INSERT INTO t (who) VALUES ('b')");
  EXPECT_TRUE(written) << written.error().text;
}

TEST(Pool, ManyThreadsShareFourConnections) {
  test::TempDir dir;
  auto db = Database::open(dir / "a.sqlite3");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (n integer)"));
  std::vector<std::thread> threads;
  // Atomic because eight threads may count at once; the check is made on the main thread after
  // they are joined.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread writes its own range of numbers: thread 7 writes 700 to 724. Eight threads
        // with 25 rows each give the 200 counted below.
        if (!db->execute("INSERT INTO t (n) VALUES (?)", {sql::integer(t * 100 + i)})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(db->open_connections(), 4u);
  auto n = db->query_one("SELECT count(*) FROM t");
  EXPECT_EQ(std::get<std::int64_t>((*n)->at(0)), 200);
}

TEST(Pool, TwoPoolsOnOneFileWaitForEachOthersWrites) {
  // Two handles stand for the two programs: a write of one waits for the
  // other's open write transaction instead of failing at once.
  test::TempDir dir;
  auto a = Database::open(dir / "shared.sqlite3");
  auto b = Database::open(dir / "shared.sqlite3", PoolOptions{.max_connections = 2});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE t (who text)"));

  // The order is fixed by two promises: locked says that the first handle has written and so holds
  // the write lock, release lets its transaction end. The second write starts between the two and
  // must therefore meet the lock.
  std::promise<void> locked;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return a->transaction([&](sql::Connection& c) -> Status {
      HX_TRY(c.execute("INSERT INTO t (who) VALUES ('a')"));
      locked.set_value();
      release.get_future().wait();
      return ok();
    });
  });
  locked.get_future().wait();
  auto writer = std::async(std::launch::async, [&] { return b->execute("INSERT INTO t (who) VALUES ('b')"); });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);  // waiting on the lock
  // Has to come before holder.get(): the transaction body waits for it, and the main thread would
  // otherwise wait for the body without end.
  release.set_value();
  ASSERT_TRUE(holder.get());
  auto w = writer.get();
  ASSERT_TRUE(w) << w.error().text;
  auto n = a->query_one("SELECT count(*) FROM t");
  EXPECT_EQ(std::get<std::int64_t>((*n)->at(0)), 2);
}

TEST(Pool, TransactionRollsBackWhenTheBodyFails) {
  test::TempDir dir;
  auto db = Database::open(dir / "a.sqlite3");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (n integer)"));
  // The insert succeeds and the body fails afterwards, so the count of 0 below can come only from
  // a rollback. The body's own error text must come through without a prefix.
  auto r = db->transaction([](sql::Connection& c) -> Result<int> {
    HX_TRY(c.execute("INSERT INTO t (n) VALUES (1)"));
    return fail("stop");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "stop");
  auto n = db->query_one("SELECT count(*) FROM t");
  EXPECT_EQ(std::get<std::int64_t>((*n)->at(0)), 0);
  // A connection handed back inside a transaction is rolled back before reuse.
  {
    auto c = db->acquire();
    // The row is written inside a transaction that is left open when c goes out of scope at the
    // closing brace.
    ASSERT_TRUE(c->get().exec("BEGIN; INSERT INTO t (n) VALUES (2)"));
  }
  auto again = db->acquire();
  // Autocommit is on in SQLite when no transaction is open.
  EXPECT_TRUE(again->get().autocommit());
  auto m = again->get().query_one("SELECT count(*) FROM t");
  EXPECT_EQ(std::get<std::int64_t>((*m)->at(0)), 0);
}

TEST(Pool, OldConnectionsAreReplaced) {
  test::TempDir dir;
  // Declared before db and so destroyed after it; the on_connect callback holds a reference to it
  // for as long as the pool lives.
  std::atomic<int> opened = 0;
  auto db = Database::open(
      dir / "a.sqlite3",
      PoolOptions{.max_connections = 2, .max_lifetime = 20ms, .on_connect = [&](sqlite3*) { ++opened; }});
  ASSERT_TRUE(db);
  EXPECT_EQ(opened.load(), 1);
  // 30 ms is longer than the 20 ms lifetime, so the first connection has expired by the next use.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(db->query_one("SELECT 1"));  // the kept connection is too old: a new one serves
  EXPECT_EQ(opened.load(), 2);
  // Two connections were opened in all but one is open now: the expired one was closed, not kept
  // beside its successor.
  EXPECT_EQ(db->open_connections(), 1u);
}

}  // namespace
}  // namespace hx::storage
