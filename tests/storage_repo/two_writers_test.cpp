// Two programs on one file: a read-merge-write of ours, and a commit from a
// second pool placed exactly between our read and our write (from inside our
// write's statement trace). The second writer must wait for our write, and
// neither change may be lost.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/repository/export_publish_repository.h"
#include "storage/repository/export_repository.h"
#include "storage/repository/owner_repository.h"
#include "support/test_support.h"

namespace hx::storage {
namespace {

// Runs `action` once, when a statement starting with `prefix` begins on a
// connection of the traced pool.
struct Interleave {
  std::string prefix;
  std::function<void()> action;
  bool fired = false;
};

int on_trace(unsigned type, void* context, void*, void* x) {
  auto* hook = static_cast<Interleave*>(context);
  const char* sql = static_cast<const char*>(x);
  if (type == SQLITE_TRACE_STMT && sql && hook->action && !hook->fired &&
      std::string_view(sql).starts_with(hook->prefix)) {
    hook->fired = true;
    hook->action();
  }
  return 0;
}

std::string text_of(const Database& db, const std::string& sql) {
  auto row = db.query_one(sql);
  if (!row || !*row) return "<none>";
  auto value = (*row)->text("v");
  return value && *value ? **value : "<null>";
}

TEST(TwoWriters, AChangeCommittedBetweenOurReadAndWriteIsKept) {
  hx::test::FakeHome home;
  hx::test::TempDir dir;
  const auto path = dir / "trovel.sqlite3";
  Interleave hook;
  PoolOptions traced;
  traced.on_connect = [&hook](sqlite3* raw) { sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, on_trace, &hook); };
  auto ours = open_database(path, traced);
  ASSERT_TRUE(ours) << ours.error().text;
  // The other program, which gives up at once on a locked file (its retry,
  // after our write, stands for its busy timeout).
  PoolOptions impatient;
  impatient.busy_timeout = std::chrono::milliseconds(0);
  auto theirs = Database::open(path, impatient);
  ASSERT_TRUE(theirs) << theirs.error().text;

  TrovelExportUpsertInput seed;
  seed.id = "e1";
  seed.clip_index = 0;
  seed.format_id = "tiktok";
  seed.file_name = "e1.mp4";
  seed.relative_path = "exports/e1.mp4";
  seed.exported_at = "2026-03-01T10:00:00Z";
  seed.social_title = "old title";
  seed.social_hashtags = "#old";
  ASSERT_TRUE(upsert_export(*theirs, "p1", seed));
  ASSERT_TRUE(
      theirs->execute("INSERT INTO trovel_owners (id, name, avatar_url, notes, created_at, updated_at) "
                      "VALUES ('o1', 'Old', 'old.png', '', 'c', 'u')"));

  struct Case {
    std::string name;
    std::string write_prefix;                     // our write statement
    std::function<bool(const Database&)> ours;    // our read-merge-write
    std::function<bool(const Database&)> theirs;  // their change
    std::string check_sql;                        // what both must have left
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"re-export keeps an agent's hashtags", "INSERT INTO trovel_exports",
       [&](const Database& db) {
         auto again = seed;
         again.social_title.reset();
         again.social_hashtags.reset();
         again.file_size = 99;
         return upsert_export(db, "p1", again).has_value();
       },
       [](const Database& db) {
         return db.execute("UPDATE trovel_exports SET social_hashtags = '#agent' WHERE id = 'e1'").has_value();
       },
       "SELECT social_hashtags || '|' || file_size AS v FROM trovel_exports WHERE id = 'e1'", "#agent|99"},
      {"page patch keeps an agent's hashtags", "UPDATE trovel_exports SET social_title",
       [](const Database& db) {
         TrovelExportSocialPatch patch;
         patch.social_title = "page title";
         return patch_export_social(db, "e1", patch, TrovelExportSocialPatchMode::Overwrite).has_value();
       },
       [](const Database& db) {
         return db.execute("UPDATE trovel_exports SET social_hashtags = '#agent2' WHERE id = 'e1'").has_value();
       },
       "SELECT social_title || '|' || social_hashtags AS v FROM trovel_exports WHERE id = 'e1'", "page title|#agent2"},
      {"owner rename keeps a new avatar", "INSERT INTO trovel_owners",
       [](const Database& db) {
         TrovelOwnerUpsertInput in;
         in.id = "o1";
         in.name = "Renamed";
         return upsert_owner(db, in).has_value();
       },
       [](const Database& db) {
         return db.execute("UPDATE trovel_owners SET avatar_url = 'new.png' WHERE id = 'o1'").has_value();
       },
       "SELECT name || '|' || avatar_url AS v FROM trovel_owners WHERE id = 'o1'", "Renamed|new.png"},
      {"two publish upserts make one row", "INSERT INTO trovel_export_publishes",
       [](const Database& db) {
         return upsert_export_publish(db, {.export_id = "e1", .platform = "youtube", .status = "pending"}).has_value();
       },
       [](const Database& db) {
         return upsert_export_publish(db, {.export_id = "e1", .platform = "youtube", .status = "succeeded"})
             .has_value();
       },
       "SELECT COUNT(*) || '|' || MAX(status) AS v FROM trovel_export_publishes WHERE export_id = 'e1'", "1|succeeded"},
  };
  for (const auto& c : cases) {
    bool their_first_try = true;
    hook = Interleave{c.write_prefix, [&] { their_first_try = c.theirs(*theirs); }};
    ASSERT_TRUE(c.ours(*ours)) << c.name;
    EXPECT_TRUE(hook.fired) << c.name;
    // Their change could not commit inside our read-merge-write: it comes after.
    EXPECT_FALSE(their_first_try) << c.name;
    if (!their_first_try) { ASSERT_TRUE(c.theirs(*theirs)) << c.name; }
    EXPECT_EQ(text_of(*ours, c.check_sql), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace hx::storage
