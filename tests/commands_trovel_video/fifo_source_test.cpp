// Every command that opens a media file the page names, or the trimmed clip
// in the project's data folder, with a FIFO in the file's place and with a
// name that keeps turning into a FIFO and back: each call answers at once,
// the right answer or the reader's refusal, and no call waits in the FIFO's
// open (a call still waiting after a few seconds is let go, so a failure
// shows instead of hanging the run).
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/routed_call.h"
#include "support/swapping_name.h"
#include "support/test_support.h"
#include "video_ffmpeg_remux/media_fixtures.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;
using hx::test::call_command;
using hx::test::media::fixtures;
using namespace std::chrono_literals;

// One command path: how to call it on the file at `source`, whether an
// answer is the right one, and the refusal a FIFO gets.
struct PathCase {
  std::string command;
  std::function<Reply(const fs::path& source)> ask;
  std::function<bool(const Reply&)> served;
  std::string refused;
  bool in_project_data;  // the file is the project's clip-trimmed.mp4
};

class FifoSources : public ::testing::Test {
 protected:
  static constexpr const char* kProject = "p-fifo";

  fs::path data() const { return home_.documents() / "Halvex" / "projects" / kProject / "data"; }

  static Reply trim(const fs::path& source) {
    return call_command("extract_trovel_segment_to_project_data",
                        {{"projectId", kProject}, {"filePath", source.string()}, {"startTime", 0}, {"endTime", 30}});
  }

  std::vector<PathCase> cases() {
    const std::string fifo_video = "Cannot open video: Not a regular file: source.mp4";
    const std::string fifo_clip = "Not a regular file: clip-trimmed.mp4";
    const fs::path trimmed = data() / "clip-trimmed.mp4";
    return {
        {"snap_trovel_to_keyframe",
         [](const fs::path& s) {
           return call_command("snap_trovel_to_keyframe", {{"filePath", s.string()}, {"startTime", 12.5}});
         },
         [](const Reply& r) { return r && json::dump(r->json()) == "12.0"; }, fifo_video, false},
        {"extract_trovel_segment",
         [](const fs::path& s) {
           return call_command("extract_trovel_segment",
                               {{"filePath", s.string()}, {"startTime", 3}, {"endTime", 5.5}});
         },
         [this](const Reply& r) { return r && r->is_bytes() && r->data() == segment_; }, fifo_video, false},
        {"extract_trovel_segment_to_project_data", [](const fs::path& s) { return trim(s); },
         [trimmed](const Reply& r) { return r && r->json() == json::Json(trimmed.string()); }, fifo_video, false},
        {"extract_trovel_studio_clip",
         [](const fs::path&) {
           return call_command("extract_trovel_studio_clip",
                               {{"projectId", kProject}, {"startSec", 12}, {"endSec", 20}});
         },
         [](const Reply& r) {
           return r && r->json()["fileName"].get<std::string>().starts_with("clip-studio-v2-") &&
                  r->json()["offsetSec"] == 2.0;
         },
         fifo_clip, true},
        {"extract_trovel_studio_thumbnails",
         [](const fs::path&) {
           return call_command("extract_trovel_studio_thumbnails",
                               {{"projectId", kProject}, {"videoFileName", "clip-trimmed.mp4"}, {"force", true}});
         },
         [](const Reply& r) { return r && r->json()["count"] == 31; }, fifo_clip, true},
    };
  }

  void SetUp() override {
    fs::copy_file(fixtures().av30, source());
    auto segment =
        call_command("extract_trovel_segment", {{"filePath", source().string()}, {"startTime", 3}, {"endTime", 5.5}});
    ASSERT_TRUE(segment && segment->is_bytes()) << (segment ? "" : segment.error().text);
    segment_ = segment->data();
  }

  fs::path source() const { return work_.path() / "source.mp4"; }

  hx::test::FakeHome home_;
  hx::test::TempDir work_;
  std::vector<std::uint8_t> segment_;
};

TEST_F(FifoSources, AFifoInPlaceOfTheFileIsRefusedAtOnce) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.command);
    fs::remove_all(data());
    fs::create_directories(data());
    const fs::path fifo = c.in_project_data ? data() / "clip-trimmed.mp4" : work_.path() / "pipe" / "source.mp4";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Reply reply = json::Json();
    EXPECT_TRUE(hx::test::answers_before(fifo, 2s, [&] { reply = c.ask(fifo); })) << "the call waited on the FIFO";
    EXPECT_EQ(hx::test::error_of(reply), c.refused);
    fs::remove(fifo);
  }
}

TEST_F(FifoSources, ANameTurningIntoAFifoAndBackIsReadOnceOrRefused) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.command);
    if (c.in_project_data) { ASSERT_TRUE(trim(source())); }
    const fs::path name = c.in_project_data ? data() / "clip-trimmed.mp4" : source();
    hx::test::SwappingName swapping(name);
    ASSERT_TRUE(swapping.started());
    int served = 0, refused = 0;
    std::vector<std::string> wrong;
    // Refusals come back fast enough that a row of them can fall while the
    // swapping thread waits for the processor: rounds go on until one call
    // was served.
    bool at_once = true;
    for (int round = 0; round < 10 && at_once && served == 0; ++round)
      at_once = swapping.answers_at_once(
          30,
          [&] {
            const Reply r = c.ask(name);
            if (c.served(r))
              ++served;
            else if (!r && r.error().text == c.refused)
              ++refused;
            else
              wrong.push_back(r ? r->text() : r.error().text);
          },
          5s);
    swapping.stop();
    EXPECT_TRUE(at_once) << "a call waited on the FIFO";
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_GT(served, 0);
    EXPECT_GT(swapping.swaps(), 0);
  }
}

}  // namespace
}  // namespace hx::commands
