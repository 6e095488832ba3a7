#pragma once
// The program's command table behind a router whose event sink records
// every event, over a migrated database file and a fake Documents folder.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/router.h"
#include "commands/table.h"
#include "storage_purge/purge_fixture.h"
#include "trovel_notify/recording_sink.h"

namespace hx::commands {

class ExportCommandsTest : public ::testing::Test {
 protected:
  ExportCommandsTest() : router_(command_table()) {
    AppHandle app;
    app.events = sink;
    router_.set_app(app);
    router_.manage(f.shared_db());
  }

  // Calls a command with keyed arguments and waits for its answer.
  Reply call(const std::string& command, json::Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv;
    inv.command = command;
    inv.body = std::move(args);
    inv.responder = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(router_.route(std::move(inv))) << command;
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("<no answer>");
    return future.get();
  }

  // The answer's JSON text, or "<error> text".
  static std::string text_of(const Reply& r) { return r ? r->text() : "<error> " + r.error().text; }
  static json::Json json_of(const Reply& r) {
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->json() : json::Json();
  }

  // The recorded payloads of "trovel-exports-changed" (and only those).
  std::vector<json::Json> events() {
    std::vector<json::Json> out;
    for (const auto& e : sink->events()) {
      EXPECT_EQ(e.name, "trovel-exports-changed");
      out.push_back(e.payload);
    }
    return out;
  }
  static json::Json event(const char* project, const char* export_id, const char* reason) {
    json::Json e;
    e["projectId"] = project ? json::Json(project) : json::Json(nullptr);
    e["exportId"] = export_id ? json::Json(export_id) : json::Json(nullptr);
    e["reason"] = reason;
    return e;
  }

  // An `export` argument with every required key.
  static json::Json export_input(const std::string& id, const std::string& file_name,
                                 const std::string& exported_at = "2026-03-01T10:00:00+00:00") {
    return {{"id", id},
            {"formatId", "tiktok"},
            {"clipIndex", 1},
            {"fileName", file_name},
            {"relativePath", "exports/" + file_name},
            {"width", 1080},
            {"height", 1920},
            {"fileSize", 4},
            {"exportedAt", exported_at}};
  }

  hx::test::ExportsFixture f;
  std::shared_ptr<hx::test::RecordingSink> sink = std::make_shared<hx::test::RecordingSink>();

 private:
  Router router_;
};

}  // namespace hx::commands
