// trovel_exports_list, trovel_export_get, trovel_export_upsert,
// trovel_export_delete and trovel_exports_purge_missing through the router.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "export_commands_fixture.h"

namespace hx::commands {
namespace {

using hx::test::error_of;

namespace fs = std::filesystem;
using json::Json;
using Strings = std::vector<std::string>;

// Upserts the id `e1` twice under different projects: the second call must update the one row and
// move it to p2, not add another.
TEST_F(ExportCommandsTest, UpsertStoresTheRowAndAnnouncesIt) {
  f.add_project("p1");
  f.add_project("p2");
  auto first = call("trovel_export_upsert", {{"projectId", "p1"}, {"export", export_input("e1", "a.mp4")}});
  const Json stored = json_of(first);
  EXPECT_EQ(stored["projectId"], "p1");
  EXPECT_EQ(stored["socialTitle"], "");
  EXPECT_TRUE(stored["clipStartSec"].is_null());
  // `rfind` from position 0 can match only at the start, so 0 means the text begins with this
  // prefix. The raw text also pins the order of the leading keys, which a lookup by key would not
  // show.
  EXPECT_EQ(
      first->text().rfind(R"({"id":"e1","projectId":"p1","clipIndex":1,"formatId":"tiktok","fileName":"a.mp4",)", 0),
      0u)
      << first->text();

  Json again = export_input("e1", "b.mp4");
  again["socialTitle"] = "Title";
  const Json moved = json_of(call("trovel_export_upsert", {{"projectId", "p2"}, {"export", again}}));
  EXPECT_EQ(moved["projectId"], "p2");
  EXPECT_EQ(moved["fileName"], "b.mp4");
  // The update replaces the project and the file name but keeps the creation time of the first
  // insert.
  EXPECT_EQ(moved["createdAt"], stored["createdAt"]);
  EXPECT_EQ(f.export_ids(), (Strings{"e1"}));
  // The second event names the project the row moved to; p1, which lost the row, gets no further
  // event.
  EXPECT_EQ(events(), (std::vector<Json>{event("p1", "e1", "upsert"), event("p2", "e1", "upsert")}));
}

// Each case must fail without changing anything, so they all share one set of rows and the state
// is checked once, after the loop.
TEST_F(ExportCommandsTest, FailedCommandsStoreNothingAndSendNoEvent) {
  f.add_project("p1");
  f.add_export("e1", "p1", "a.mp4");
  fs::create_directories(f.exports_dir("p1") / "folder.mp4");
  // The last argument, false, adds the row without writing a file. A folder stands at this path,
  // so removing it as a file fails and the row must stay.
  f.add_export("e-folder", "p1", "folder.mp4", false);
  f.add_export("e-dots", "p1", "../up.mp4", false);
  // Both inputs are complete except for one broken key, so the error comes from that key. The id
  // `e2` is new and would show in the final id list if either were stored.
  Json no_size = export_input("e2", "b.mp4");
  no_size.erase("fileSize");
  Json bad_width = export_input("e2", "b.mp4");
  bad_width["width"] = "wide";

  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Identifiers are matched exactly: ` e1` is not trimmed and `E1` is not taken for `e1`. A stored
  // file name that climbs out of the folder is refused, and its row stays.
  const std::vector<Case> cases = {
      {"trovel_export_upsert",
       {{"projectId", "p1"}, {"export", no_size}},
       "invalid args `export` for command `trovel_export_upsert`: missing field `fileSize`"},
      {"trovel_export_upsert",
       {{"projectId", "p1"}, {"export", bad_width}},
       "invalid args `export` for command `trovel_export_upsert`: invalid type: string \"wide\", expected i32"},
      {"trovel_export_upsert",
       {{"export", export_input("e2", "b.mp4")}},
       "invalid args `projectId` for command `trovel_export_upsert`: command trovel_export_upsert missing required key "
       "projectId"},
      {"trovel_export_delete", {{"exportId", " e1"}}, "Export not found:  e1"},
      {"trovel_export_delete", {{"exportId", "e-folder"}}, "Is a directory (os error 21)"},
      {"trovel_export_delete", {{"exportId", "e-dots"}}, "Invalid export file name: ../up.mp4"},
      {"trovel_export_delete", Json::object(),
       "invalid args `exportId` for command `trovel_export_delete`: command trovel_export_delete missing required key "
       "exportId"},
      {"trovel_export_get", {{"exportId", "E1"}}, "Export not found: E1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(call(c.command, c.args)), c.error) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(f.export_ids(), (Strings{"e-dots", "e-folder", "e1"}));
  EXPECT_TRUE(fs::is_directory(f.exports_dir("p1") / "folder.mp4"));
  EXPECT_TRUE(fs::exists(f.exports_dir("p1") / "a.mp4"));
  EXPECT_TRUE(events().empty());
}

TEST_F(ExportCommandsTest, DeleteRemovesTheFileThePublishesAndTheRow) {
  f.add_project("p1");
  f.add_export("with-file", "p1", "a.mp4");
  f.add_export("file-gone", "p1", "gone.mp4", false);
  f.add_export("kept", "p1", "kept.mp4");
  // Removing a file needs write permission on its folder, not on the file, so a read-only export
  // must still be deletable.
  fs::permissions(f.exports_dir("p1") / "a.mp4", fs::perms::owner_read);
  f.add_publish("pub-1", "with-file", "tiktok");
  f.add_publish("pub-2", "file-gone", "youtube");
  f.add_publish("pub-kept", "kept", "youtube");

  EXPECT_EQ(text_of(call("trovel_export_delete", {{"exportId", "with-file"}})), "null");
  EXPECT_FALSE(fs::exists(f.exports_dir("p1") / "a.mp4"));
  // A file already gone does not fail the call: the row and its publishes are still removed.
  EXPECT_EQ(text_of(call("trovel_export_delete", {{"exportId", "file-gone"}})), "null");

  EXPECT_EQ(f.export_ids(), (Strings{"kept"}));
  EXPECT_EQ(f.publish_ids(), (Strings{"pub-kept"}));
  EXPECT_TRUE(fs::exists(f.exports_dir("p1") / "kept.mp4"));
  EXPECT_EQ(events(), (std::vector<Json>{event("p1", "with-file", "delete"), event("p1", "file-gone", "delete")}));
}

TEST_F(ExportCommandsTest, ListAndGetAnswerTheStoredRows) {
  f.add_project("p1");
  f.add_export("older", "p1", "a.mp4", true, "2026-01-01T00:00:00+00:00");
  f.add_export("newer", "p1", "b.mp4", true, "2026-02-01T00:00:00+00:00");
  f.add_export("other", "p2", "c.mp4", true);

  const Json list = json_of(call("trovel_exports_list", {{"projectId", "p1"}}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "newer");
  EXPECT_EQ(list[1]["id"], "older");
  EXPECT_EQ(text_of(call("trovel_exports_list", {{"projectId", "nobody"}})), "[]");

  auto got = call("trovel_export_get", {{"exportId", "older"}});
  EXPECT_EQ(json_of(got), list[1]);
  EXPECT_EQ(got->text().rfind(R"({"id":"older","projectId":"p1",)", 0), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(ExportCommandsTest, PurgeMissingAnswersBothCounts) {
  struct Case {
    const char* name;
    Json args;
    std::function<void(hx::test::ExportsFixture&)> setup;
    std::string answer;
    Strings left;
  };
  // Two rows lack their file (`a-gone`, `b-gone`), one has it, and one belongs to a project that
  // was never added. The unrelated file in b makes `b-gone` missing by its own name, not for want
  // of a folder.
  const auto library = [](hx::test::ExportsFixture& fx) {
    fx.add_project("a");
    fx.add_project("b");
    fx.add_export("a-ok", "a", "ok.mp4");
    fx.add_export("a-gone", "a", "gone.mp4", false);
    fx.add_export("b-gone", "b", "gone.mp4", false);
    fx.write_export_file("b", "other.mp4");
    fx.add_export("orphan", "deleted", "x.mp4");
  };
  // An absent or null project checks the files of every project: `a-gone` and `b-gone` give 2.
  // With `a`, only `a-gone` counts; an empty id matches no project and gives 0 instead of meaning
  // all. The orphan is removed in each library case, whatever project is asked for.
  const std::vector<Case> cases = {
      {"nothing to remove",
       Json::object(),
       [](hx::test::ExportsFixture& fx) {
         fx.add_project("a");
         fx.add_export("a-ok", "a", "ok.mp4");
       },
       R"({"removedMissingOnDisk":0,"removedOrphanedProjects":0})",
       {"a-ok"}},
      {"every project", Json::object(), library, R"({"removedMissingOnDisk":2,"removedOrphanedProjects":1})", {"a-ok"}},
      {"null project",
       {{"projectId", nullptr}},
       library,
       R"({"removedMissingOnDisk":2,"removedOrphanedProjects":1})",
       {"a-ok"}},
      {"one project",
       {{"projectId", "a"}},
       library,
       R"({"removedMissingOnDisk":1,"removedOrphanedProjects":1})",
       {"a-ok", "b-gone"}},
      {"empty project id",
       {{"projectId", ""}},
       library,
       R"({"removedMissingOnDisk":0,"removedOrphanedProjects":1})",
       {"a-gone", "a-ok", "b-gone"}},
  };
  for (const auto& c : cases) {
    hx::test::ExportsFixture fx;
    c.setup(fx);
    // The inherited `call` goes to the router over `f`, so each case builds its own over a fresh
    // database; otherwise one purge would change the rows the next case counts.
    Router router(command_table());
    AppHandle app;
    // Sharing the inherited sink lets the check after the loop see every case: a purge sends no
    // event even when it removes rows.
    app.events = sink;
    router.set_app(app);
    router.manage(fx.shared_db());
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv;
    inv.command = "trovel_exports_purge_missing";
    inv.body = c.args;
    inv.responder = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
    ASSERT_TRUE(router.route(std::move(inv)));
    // Checked before `get`, which would block forever if no answer came.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(text_of(future.get()), c.answer) << c.name;
    EXPECT_EQ(fx.export_ids(), c.left) << c.name;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(ExportCommandsTest, PurgeMissingWithoutAReadableProjectsFolderDeletesNoMissingRow) {
  f.add_project("a");
  f.add_export("a-1", "a", "one.mp4");
  f.add_export("orphan", "deleted", "x.mp4");
  // A first start: no projects folder yet, nothing missing to purge.
  fs::remove_all(f.projects_root());
  // The file of `a-1` went with the folder, yet its row is not counted as missing, so an absent
  // folder does not empty the library. The orphan is still removed, as that does not depend on the
  // folder.
  EXPECT_EQ(text_of(call("trovel_exports_purge_missing", Json::object())),
            R"({"removedMissingOnDisk":0,"removedOrphanedProjects":1})");
  EXPECT_EQ(f.export_ids(), (Strings{"a-1"}));
  // A folder that is there but cannot be read fails the call.
  hx::test::write_file(f.projects_root(), "not a folder");
  EXPECT_EQ(error_of(call("trovel_exports_purge_missing", Json::object())),
            "Cannot read trovel projects folder " + f.projects_root().string() + ": Not a directory (os error 20)");
  EXPECT_EQ(f.export_ids(), (Strings{"a-1"}));
}

}  // namespace
}  // namespace hx::commands
