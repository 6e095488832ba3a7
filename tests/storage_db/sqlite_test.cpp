/*
 * Checks the thin layer over SQLite: binding values, reading typed columns from a Row, errors with
 * their kinds, prepared statements and the statement cache. The fixture opens a fresh file with a
 * table v of one untyped column, and its helper one sends a value through that table and returns
 * the row read back. Typed readers answer with a result around an optional, so a failure, an
 * absent value and a present one are three different outcomes. The StorageErrors test needs no
 * database and looks just at how error texts and kinds are combined.
 */
#include <limits>

#include <gtest/gtest.h>

#include "storage/error.h"
#include "storage/sqlite/connection.h"
#include "support/test_support.h"

namespace hx::storage::sql {
namespace {

class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_ / "t.sqlite3");
    ASSERT_TRUE(c) << c.error().text;
    conn_.emplace(std::move(*c));
    // x is declared without a type, so SQLite converts nothing on insert: the text "7" stays text
    // and 1.5 stays real. The tests on storage classes depend on this.
    ASSERT_TRUE(conn_->exec("CREATE TABLE v (x)"));
  }
  // Stores v as the only row of the table and reads it back. The delete comes first so that
  // query_one cannot find a value from an earlier call in the same test.
  Row one(const Value& v) {
    EXPECT_TRUE(conn_->execute("DELETE FROM v"));
    EXPECT_TRUE(conn_->execute("INSERT INTO v (x) VALUES (?)", {v}));
    auto row = conn_->query_one("SELECT x FROM v");
    EXPECT_TRUE(row && *row);
    return **row;
  }
  test::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(SqliteLayer, BoundValuesComeBackWithTheirKinds) {
  EXPECT_EQ(*one(text("it's \"quoted\"")).text("x"), std::optional<std::string>("it's \"quoted\""));
  // The length is given as 3 because the text has a zero byte inside; a binding or a read that
  // stopped there would return just "a".
  EXPECT_EQ(*one(text(std::string("a\0b", 3))).text("x"), std::optional<std::string>(std::string("a\0b", 3)));
  EXPECT_EQ(*one(integer(5'000'000'000)).i64("x"), std::optional<std::int64_t>(5'000'000'000));
  EXPECT_EQ(*one(real(12.5)).f64("x"), std::optional<double>(12.5));
  // An integer may be read as a double. The opposite, a real read as an integer, is refused in the
  // next test.
  EXPECT_EQ(*one(integer(3)).f64("x"), std::optional<double>(3.0));
  EXPECT_EQ(*one(blob({1, 0, 2})).blob("x"), std::optional<Blob>(Blob{1, 0, 2}));
  EXPECT_EQ(*one(null()).text("x"), std::nullopt);
  // A column the row lacks reads as absent.
  EXPECT_EQ(*one(text("a")).text("missing"), std::nullopt);
}

TEST_F(SqliteLayer, ValuesThatDoNotFitAreQueryErrorsNamingTheColumn) {
  // Each case stores a value and reads it with a reader it does not fit. The readers return
  // different types, so each is wrapped in a function that drops the value and passes on the
  // error.
  struct Case {
    const char* what;
    Value stored;
    std::function<Status(const Row&)> read;
  };
  const Case cases[] = {
      {"blob as text", blob({1}),
       [](const Row& r) -> Status {
         HX_TRY(r.text("x"));
         return ok();
       }},
      {"integer as text", integer(1),
       [](const Row& r) -> Status {
         HX_TRY(r.text("x"));
         return ok();
       }},
      {"real as i64", real(1.5),
       [](const Row& r) -> Status {
         HX_TRY(r.i64("x"));
         return ok();
       }},
      {"text as i32", text("7"),
       [](const Row& r) -> Status {
         HX_TRY(r.i32("x"));
         return ok();
       }},
      {"i32 above range", integer(2147483648LL),
       [](const Row& r) -> Status {
         HX_TRY(r.i32("x"));
         return ok();
       }},
      {"i32 below range", integer(-2147483649LL),
       [](const Row& r) -> Status {
         HX_TRY(r.i32("x"));
         return ok();
       }},
      {"text as f64", text("1.0"),
       [](const Row& r) -> Status {
         HX_TRY(r.f64("x"));
         return ok();
       }},
      {"json trailing letter", text("[1] x"),
       [](const Row& r) -> Status {
         HX_TRY(r.json("x"));
         return ok();
       }},
      {"json empty", text(""),
       [](const Row& r) -> Status {
         HX_TRY(r.json("x"));
         return ok();
       }},
      {"json 128 deep", text(std::string(128, '[') + std::string(128, ']')),
       [](const Row& r) -> Status {
         HX_TRY(r.json("x"));
         return ok();
       }},
  };
  for (const auto& c : cases) {
    // The row is read back without trouble in each case; the failure comes from the typed reader
    // and names column x.
    auto r = c.read(one(c.stored));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().text.starts_with("Query Error: error occurred while decoding column \"x\""))
        << c.what << r.error().text;
  }
}

TEST_F(SqliteLayer, IntegerAndJsonBoundsThatRead) {
  // These are the neighbours of the refused values: 2147483647 reads where 2147483648 fails, and
  // likewise at the lower end.
  EXPECT_EQ(*one(integer(2147483647)).i32("x"), std::optional<std::int32_t>(2147483647));
  EXPECT_EQ(*one(integer(-2147483648LL)).i32("x"), std::optional<std::int32_t>(std::numeric_limits<int32_t>::min()));
  EXPECT_EQ(*one(integer(std::numeric_limits<int64_t>::min())).i64("x"),
            std::optional<std::int64_t>(std::numeric_limits<int64_t>::min()));
  // 127 nested arrays read, while the 128 of the previous test do not, so the depth limit lies
  // between the two.
  auto deep = one(text(std::string(127, '[') + std::string(127, ']'))).json("x");
  ASSERT_TRUE(deep) << deep.error().text;
  // White space around a JSON value is allowed, a trailing newline included.
  EXPECT_EQ(*one(text("[1,2]\n")).json("x"), std::optional<json::Json>(json::Json::array({1, 2})));
  EXPECT_EQ(*one(text(" \tnull\r\n")).json("x"), std::optional<json::Json>(json::Json(nullptr)));
}

TEST_F(SqliteLayer, AJsonValueThatDoesNotParseKeepsTheParsersKind) {
  // Both texts are of the right storage class but are not valid JSON, so the kind set by the JSON
  // parser must pass through the decoding error.
  for (const char* stored : {"[1] x", ""}) {
    auto r = one(text(stored)).json("x");
    ASSERT_FALSE(r) << stored;
    EXPECT_TRUE(r.error().text.starts_with("Query Error: error occurred while decoding column \"x\": ")) << stored;
    EXPECT_EQ(error_kind_name(r.error().kind), "invalid_input") << stored;
  }
  // A value of another storage class is the reader's own mismatch.
  auto mismatched = one(integer(1)).json("x");
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(error_kind_name(mismatched.error().kind), "internal");
}

// Each helper puts its own words before the text of the given error and takes over its kind. A
// caller can therefore still recognise a busy database after the error has been wrapped.
TEST(StorageErrors, ThoseMadeFromAnotherErrorKeepItsKind) {
  const Error locked(ErrorKind::busy, "database is locked");
  EXPECT_EQ(connection_error(locked), Error(ErrorKind::busy, "Connection Error: database is locked"));
  EXPECT_EQ(query_error(locked), Error(ErrorKind::busy, "Query Error: database is locked"));
  EXPECT_EQ(custom_error(locked), Error(ErrorKind::busy, "Custom Error: database is locked"));
  // The second argument goes between the "Custom Error: " prefix and the text of the given error.
  EXPECT_EQ(custom_error(Error(ErrorKind::not_found, "No such file or directory"), "Cannot read manifest m.json: "),
            Error(ErrorKind::not_found, "Custom Error: Cannot read manifest m.json: No such file or directory"));
  // The same words as the texts alone give, which stay internal.
  EXPECT_EQ(custom_error(locked).text, custom_error(locked.text).text);
  // A bare text carries no kind, so the result falls back to internal.
  EXPECT_EQ(custom_error(locked.text).kind, ErrorKind::internal);
}

TEST_F(SqliteLayer, SqlFailuresAreQueryErrors) {
  auto bad = conn_->execute("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Query Error: no such table: nowhere");
  EXPECT_EQ(bad.error().kind, ErrorKind::internal);
  // One placeholder and no value. SQLite itself would treat an unbound parameter as NULL, so the
  // layer has to refuse the mismatch on its own.
  auto count = conn_->execute("INSERT INTO v (x) VALUES (?)", {});
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().text.starts_with("Query Error: ")) << count.error().text;
  ASSERT_TRUE(conn_->exec("CREATE TABLE u (k text PRIMARY KEY)"));
  ASSERT_TRUE(conn_->execute("INSERT INTO u VALUES (?)", {text("a")}));
  auto dup = conn_->execute("INSERT INTO u VALUES (?)", {text("a")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "Query Error: UNIQUE constraint failed: u.k");
}

TEST_F(SqliteLayer, PreparedStatementRunsAgainWithNewBindings) {
  auto ins = conn_->prepare("INSERT INTO v (x) VALUES (?)");
  ASSERT_TRUE(ins);
  for (int i = 0; i < 3; ++i) {
    // Parameters count from 1, as in SQLite.
    ASSERT_TRUE(ins->bind_int(1, i));
    // step answers true for a row and false at the end; an insert has no rows, so the first step
    // already finishes it.
    ASSERT_FALSE(*ins->step());
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the next round
    // depends on this.
    ASSERT_TRUE(ins->reset());
  }
  auto rows = conn_->query("SELECT x AS n FROM v ORDER BY x");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // The loop stored 0, 1 and 2, so the third row holds 2.
  EXPECT_EQ(*(*rows)[2].i64("n"), std::optional<std::int64_t>(2));
  EXPECT_EQ((*rows)[0].names(), std::vector<std::string>{"n"});
}

// Statements of execute, query and query_one are prepared once per
// connection and reset between uses; a schema change or a nested use of the
// same text still gets a sound statement.
TEST_F(SqliteLayer, RunStatementsAreKeptPreparedPerConnection) {
  // Counted from here because the fixture has already used this connection.
  const std::size_t before = conn_->cached_statements();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(conn_->execute("INSERT INTO v (x) VALUES (?)", {Value{std::int64_t{i}}}));
  // Five runs with different values share one SQL text and so add one entry.
  EXPECT_EQ(conn_->cached_statements(), before + 1);
  for (int i = 0; i < 3; ++i) {
    auto row = conn_->query_one("SELECT COUNT(*) AS n FROM v WHERE x >= ?", {Value{std::int64_t{i}}});
    ASSERT_TRUE(row && *row);
    // The table holds 0 to 4, so for i = 2 the rows 2, 3 and 4 match, which is 5 - 2. A value left
    // over from the previous run would give a wrong count.
    EXPECT_EQ(*(*row)->i64("n"), 5 - i);
  }
  EXPECT_EQ(conn_->cached_statements(), before + 2);
  // A cached statement holds no read transaction between uses.
  EXPECT_TRUE(conn_->autocommit());
  ASSERT_TRUE(conn_->exec("ALTER TABLE v ADD COLUMN y"));
  // 4 is the largest value stored, so one row matches. Its names must include y, the column added
  // just before.
  auto after = conn_->query("SELECT * FROM v WHERE x >= ?", {Value{std::int64_t{4}}});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].names(), (std::vector<std::string>{"x", "y"}));
  // A failing bind leaves the statement usable for the next call.
  EXPECT_FALSE(conn_->query("SELECT * FROM v WHERE x >= ?", {}));
  // The same text as in the failed call, so this may well run on the very statement whose binding
  // failed.
  EXPECT_TRUE(conn_->query("SELECT * FROM v WHERE x >= ?", {Value{std::int64_t{0}}}));
  // The cache stays bounded.
  for (std::size_t i = 0; i < Connection::kStatementCacheSize + 10; ++i) {
    // The number is part of the text and not bound, so each round is a new statement; there are
    // ten more of them than the cache can hold.
    ASSERT_TRUE(conn_->query_one("SELECT " + std::to_string(i) + " AS n"));
  }
  // Exactly full: entries made room for newer ones, and the cache was not simply emptied.
  EXPECT_EQ(conn_->cached_statements(), Connection::kStatementCacheSize);
}

TEST_F(SqliteLayer, FirstTextIsLentAsRowTextWouldReadIt) {
  // Each stored value: what Row::text answers, and what query_one_text hands
  // over (or why it does not).
  const Value cases[] = {
      text("plain"), text(std::string("a\0b", 3)), text(std::string(200'000, 'w')), text(""), null(), integer(7),
      blob({1, 2})};
  // Row::text sets the expectation for each value, so the two ways of reading cannot drift apart.
  // The values include a zero byte, a long text, an empty text, a NULL and two wrong storage
  // classes.
  for (const Value& v : cases) {
    const auto expected = one(v).text("x");
    std::optional<std::string> lent;
    auto answer = conn_->query_one_text("SELECT x FROM v", {}, [&](std::string_view t) -> Status {
      // Copied within the callback, because a string_view does not own the characters it shows.
      lent.emplace(t);
      return ok();
    });
    // Integer and blob end up here: both ways must fail with the same text, and the callback must
    // not have run.
    if (!expected) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text, expected.error().text);
      EXPECT_FALSE(lent);
    } else {
      ASSERT_TRUE(answer) << answer.error().text;
      // The answer is true when a text was handed over and false for a NULL. An empty text counts
      // as handed over.
      EXPECT_EQ(*answer, expected->has_value());
      EXPECT_EQ(lent, *expected);
    }
  }
  ASSERT_TRUE(conn_->execute("DELETE FROM v"));
  // With no row in the table the callback must stay uncalled; if it ran, its failure would become
  // the answer and the next check would fail.
  auto none = conn_->query_one_text("SELECT x FROM v", {}, [](std::string_view) -> Status { return fail("called"); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The caller's failure is the answer.
  one(text("x"));
  auto refused = conn_->query_one_text("SELECT x FROM v", {}, [](std::string_view) -> Status { return fail("no"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "no");
}

}  // namespace
}  // namespace hx::storage::sql
