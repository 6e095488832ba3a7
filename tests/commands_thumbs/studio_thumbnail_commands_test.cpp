// `extract_trovel_studio_thumbnails` driven through the router, with the
// progress events recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "commands/router.h"
#include "commands/table.h"
#include "support/routed_call.h"
#include "support/test_support.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps a copy of what the commands emit. Both methods take the mutex, so an emit from another
// thread cannot collide with the test reading the list.
class RecordingSink : public platform::EventSink {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events.push_back({std::string(event), payload});
  }
  // Hands over the recorded events and leaves the list empty, so a call returns just what came in
  // since the previous one. The tests rely on this to count the events of a single command.
  std::vector<std::pair<std::string, json::Json>> taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(events, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json::Json>> events;
};

// Makes the clip on first use and shares it for the rest of the process, since encoding costs far
// more than copying. The folder is declared before the path because the lambda writes into it. The
// clip lasts 3 seconds at 10 frames a second, 64x36 pixels.
const fs::path& fixture() {
  static test::TempDir dir;
  static const fs::path path = [] {
    av_log_set_level(AV_LOG_QUIET);
    const fs::path p = dir / "clip.mp4";
    const auto r = test::run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=size=64x36:rate=10", "-t", "3", "-c:v", "libx264", "-preset",
                                      "ultrafast", "-pix_fmt", "yuv420p", p.string()});
    // EXPECT, not ASSERT: the fatal form returns without a value, which a lambda returning a path
    // cannot do.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return p;
  }();
  return path;
}

class StudioThumbnailCommandTest : public ::testing::Test {
 protected:
  // The default initialiser of `sink_` has run by the time this body starts, so the router gets a
  // live sink. The test keeps its own reference to read the events later.
  StudioThumbnailCommandTest() : router_(command_table()) {
    AppHandle app;
    app.events = sink_;
    router_.set_app(app);
  }

  fs::path data(const std::string& project) const {
    return home_.documents() / "Halvex" / "projects" / project / "data";
  }
  // Copies the shared clip, so a test can rename or replace its own file without touching the
  // fixture.
  void place_video(const std::string& project, const std::string& name = "clip.mp4") {
    fs::create_directories(data(project));
    fs::copy_file(fixture(), data(project) / name, fs::copy_options::overwrite_existing);
  }
  // Waits up to 30 seconds, as the command works on a real video.
  Reply call(json::Json args) {
    Invocation inv;
    inv.command = "extract_trovel_studio_thumbnails";
    inv.body = std::move(args);
    return test::route_and_wait(router_, std::move(inv), 30s);
  }

  test::FakeHome home_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  Router router_;
};

// Three rounds on one clip: the first builds the pack, the second finds it again, the third is
// told to build anew.
TEST_F(StudioThumbnailCommandTest, BuildsThenReusesThenForces) {
  place_video("proj-1", "Clip one.mp4");
  auto first = call({{"projectId", "proj-1"}, {"videoFileName", "Clip one.mp4"}});
  ASSERT_TRUE(first) << first.error().text;
  const json::Json a = first->json();
  ASSERT_EQ(a.size(), 6u);
  const std::string index = a["indexFileName"];
  const std::string pack = a["packFileName"];
  // The prefix `clip-thumbnails-` is 16 characters long. The next 32 characters are shared by the
  // index and the pack, so the first 48 of one name predict the other.
  EXPECT_EQ(index.substr(0, 16), "clip-thumbnails-");
  EXPECT_EQ(pack, index.substr(0, 48) + ".ndjson");
  EXPECT_EQ(a["intervalSec"], 1.0);
  EXPECT_EQ(a["videoFileName"], "Clip one.mp4");
  // The height is that of the thumbnails: the source clip is only 36 pixels high.
  EXPECT_EQ(a["height"], 120);
  // Three seconds at an interval of 1.0 hold three whole intervals, and the count is one more than
  // that.
  EXPECT_EQ(a["count"], 4);
  // Compares the raw text as well, because it also fixes the key order and the spelling `1.0`,
  // which a comparison of parsed values would let pass.
  EXPECT_EQ(first->text(), R"({"indexFileName":")" + index + R"(","packFileName":")" + pack +
                               R"(","intervalSec":1.0,"videoFileName":"Clip one.mp4","height":120,"count":4})");
  EXPECT_TRUE(fs::is_regular_file(data("proj-1") / index));
  EXPECT_TRUE(fs::is_regular_file(data("proj-1") / pack));

  auto events = sink_->taken();
  // Only a lower bound, so the number of progress steps may change. The last event is the one that
  // must be exact: 4 of 4, ratio 1.0.
  ASSERT_GE(events.size(), 2u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "studio-thumbnails-progress");
    EXPECT_EQ(payload["projectId"], "proj-1");
  }
  EXPECT_EQ(json::dump(events.back().second), R"({"done":4,"projectId":"proj-1","ratio":1.0,"total":4})");

  // A null `force` counts as an absent one and behaves like false. The whole reply must equal the
  // first, file names included, and a single event with ratio 1.0 tells the listener that the work
  // is done.
  for (json::Json force : {json::Json(nullptr), json::Json(false)}) {
    json::Json args = {{"projectId", "proj-1"}, {"videoFileName", "Clip one.mp4"}, {"force", force}};
    auto again = call(args);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->json(), a);
    auto reused = sink_->taken();
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(reused[0].second["ratio"], 1.0);
  }

  // A forced run writes under new names, while the count stays 4 because the clip is the same.
  auto forced = call({{"projectId", "proj-1"}, {"videoFileName", "Clip one.mp4"}, {"force", true}});
  ASSERT_TRUE(forced) << forced.error().text;
  EXPECT_NE(forced->json()["indexFileName"], a["indexFileName"]);
  EXPECT_NE(forced->json()["packFileName"], a["packFileName"]);
  EXPECT_EQ(forced->json()["count"], 4);
}

// Each call must fail with one exact text. Where a row has more than one fault, the text shows
// which check comes first.
TEST_F(StudioThumbnailCommandTest, RefusalsAndTheirOrder) {
  place_video("proj-2");
  struct Case {
    json::Json args;
    std::string want;
  };
  const std::string cmd = "extract_trovel_studio_thumbnails";
  // The rows go from missing keys and wrong types to the file name, the project id and last the
  // file itself. The empty object lacks both keys and is refused for `projectId`.
  const Case cases[] = {
      {json::Json::object(),
       "invalid args `projectId` for command `" + cmd + "`: command " + cmd + " missing required key projectId"},
      {{{"projectId", "proj-2"}},
       "invalid args `videoFileName` for command `" + cmd + "`: command " + cmd +
           " missing required key videoFileName"},
      {{{"projectId", 5}, {"videoFileName", "clip.mp4"}},
       "invalid args `projectId` for command `" + cmd + "`: invalid type: integer `5`, expected a string"},
      {{{"projectId", "proj-2"}, {"videoFileName", "clip.mp4"}, {"force", "yes"}},
       "invalid args `force` for command `" + cmd + "`: invalid type: string \"yes\", expected a boolean"},
      {{{"projectId", "proj-2"}, {"videoFileName", ""}}, "Export file name is empty."},
      {{{"projectId", "proj-2"}, {"videoFileName", "../clip.mp4"}}, "Invalid export file name: ../clip.mp4"},
      {{{"projectId", "proj-2"}, {"videoFileName", "sub\\clip.mp4"}}, "Invalid export file name: sub\\clip.mp4"},
      // The name is judged first, even with an ill-formed project id.
      {{{"projectId", "../x"}, {"videoFileName", "a/b.mp4"}}, "Invalid export file name: a/b.mp4"},
      {{{"projectId", "../x"}, {"videoFileName", "clip.mp4"}}, "Invalid project id: ../x"},
      {{{"projectId", "proj-2"}, {"videoFileName", "other.mp4"}},
       "Missing other.mp4 in project data. Finish clip processing first."},
  };
  for (const Case& c : cases) {
    auto r = call(c.args);
    ASSERT_FALSE(r) << json::dump(c.args);
    EXPECT_EQ(r.error().text, c.want) << json::dump(c.args);
  }
  // No pack was started by any of them, and no folder appeared outside.
  EXPECT_TRUE(sink_->taken().empty());
  // `projects/../x` would resolve to `Halvex/x`, hence the second check beside the one inside
  // `projects`.
  EXPECT_FALSE(fs::exists(home_.documents() / "Halvex" / "projects" / "x"));
  EXPECT_FALSE(fs::exists(home_.documents() / "Halvex" / "x"));
}

// With none of the three variables set there is nothing to derive the folder from. No clip is
// placed, so the text also shows that this failure comes before the search for the file.
TEST_F(StudioThumbnailCommandTest, DocumentsFolderUnknown) {
  test::ScopedEnv no_home("HOME", std::nullopt);
  test::ScopedEnv no_docs("XDG_DOCUMENTS_DIR", std::nullopt);
  test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  auto r = call({{"projectId", "proj-3"}, {"videoFileName", "clip.mp4"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Cannot resolve Documents directory: unknown path");
}

}  // namespace
}  // namespace hx::commands
