#pragma once
// Drives the program's command table through the router with a real
// database (a file in a temporary folder, opened with the program's schema
// and migrations) managed as `db`.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/table.h"
#include "storage/database.h"
#include "support/routed_call.h"
#include "support/test_support.h"

namespace hx::commands::test_support {

class DbCommandFixture : public ::testing::Test {
 protected:
  DbCommandFixture() : router_(command_table()) {
    auto opened = storage::open_database(dir / "trovel.sqlite3", storage::PoolOptions{});
    if (!opened) {
      ADD_FAILURE() << opened.error().text;
      std::abort();
    }
    db = std::make_shared<storage::Database>(std::move(*opened));
    router_.manage(db);
  }

  Reply call(const std::string& command, json::Json args = json::Json::object()) {
    Invocation inv;
    inv.command = command;
    inv.body = std::move(args);
    return hx::test::route_and_wait(router_, std::move(inv));
  }

  // The answer's JSON text as sent to the page, or "<error> " and the text.
  std::string text(const std::string& command, json::Json args = json::Json::object()) {
    auto r = call(command, std::move(args));
    if (!r) return "<error> " + r.error().text;
    return r->is_bytes() ? std::string("<bytes>") : r->text();
  }

  // The error text of a call that must fail.
  std::string error(const std::string& command, json::Json args = json::Json::object()) {
    auto r = call(command, std::move(args));
    return r ? "<ok> " + r->text() : r.error().text;
  }

  std::int64_t count(const std::string& sql) {
    auto row = db->query_one(sql);
    if (!row || !*row) return -1;
    return (*row)->i64("n").value_or(std::nullopt).value_or(-1);
  }

  void exec(const std::string& sql) {
    auto r = db->execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text;
  }

  hx::test::FakeHome home;
  hx::test::TempDir dir;
  std::shared_ptr<storage::Database> db;

 private:
  Router router_;
};

inline json::Json parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Json();
}

}  // namespace hx::commands::test_support
