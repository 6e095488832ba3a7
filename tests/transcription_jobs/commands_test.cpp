#include <fstream>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/transcription_jobs.h"
#include "support/routed_call.h"
#include "support/test_support.h"
#include "support/wav_file.h"
#include "transcription/parakeet_worker.h"
#include "video/jobs/registry.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;
using transcription::OfflineRecognizerResult;
using transcription::SpeechRecognizer;

struct View final : platform::ScriptEvaluator {
  std::mutex mutex;
  std::vector<std::string> types;
  std::vector<std::uint64_t> sequences;
  Status evaluate(std::string script) override {
    std::lock_guard lock(mutex);
    for (const char* t : {"progress", "result", "error"})
      if (script.find(std::string("\"type\":\"") + t + "\"") != std::string::npos) types.push_back(t);
    const auto at = script.find("\"sequence\":") + 11;
    sequences.push_back(std::stoull(script.substr(at)));
    return ok();
  }
};

// A Parakeet recogniser whose decode waits for `gate` when one is set.
struct Recognizer final : SpeechRecognizer {
  std::string provider_ = "cpu";
  std::shared_future<void> gate;
  std::promise<void>* entered = nullptr;
  const std::string& provider() const override { return provider_; }
  std::optional<OfflineRecognizerResult> decode(std::int32_t, std::span<const float>) override {
    if (entered) std::exchange(entered, nullptr)->set_value();
    if (gate.valid()) gate.wait();
    return OfflineRecognizerResult{
        "hello.", {"\xE2\x96\x81hello."}, std::vector<float>{0.5f}, std::vector<float>{0.25f}, ""};
  }
};

class SpeechCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data = home.documents() / "Halvex/projects/p1/data";
    fs::create_directories(data);
    fs::create_directories(home.home() / "model");
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
      std::ofstream(home.home() / "model" / f) << "x";
    transcription::ParakeetServiceOptions o;
    o.resolve_model_dir = [dir = home.home() / "model"]() -> Result<fs::path> { return dir; };
    o.create_recognizer = [this](const fs::path&, const std::string&,
                                 std::uint32_t) -> transcription::TResult<std::unique_ptr<SpeechRecognizer>> {
      auto r = std::make_unique<Recognizer>();
      r->gate = gate;
      r->entered = entered;
      return std::unique_ptr<SpeechRecognizer>(std::move(r));
    };
    service = std::make_shared<transcription::ParakeetService>(std::move(o));
    registry->activate_frontend_session("s1");
    router = std::make_unique<Router>(command_table());
    router->manage(registry);
    router->manage(service);
  }
  Reply call(const std::string& command, Json args) {
    Invocation inv;
    inv.command = command;
    inv.body = std::move(args);
    inv.webview = view;
    return test::route_and_wait(*router, std::move(inv));
  }
  bool finished(const std::string& job) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (registry->contains(job))
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }

  test::FakeHome home;
  fs::path data;
  std::shared_future<void> gate;
  std::promise<void>* entered = nullptr;
  std::shared_ptr<transcription::ParakeetService> service;
  std::shared_ptr<video::NativeJobRegistry> registry = std::make_shared<video::NativeJobRegistry>();
  std::shared_ptr<View> view = std::make_shared<View>();
  std::unique_ptr<Router> router;
};

TEST_F(SpeechCommands, ParakeetJobMessagesWithoutGaps) {
  test::write_silence(data / "talk.wav", 45.0);
  auto started = call("start_parakeet_transcription",
                      Json{{"sessionId", "s1"},
                           {"jobId", "tr-1"},
                           {"request", {{"audioPath", (data / "talk.wav").string()}, {"language", "de"}}}});
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(started->text(), "null");
  ASSERT_TRUE(finished("tr-1"));
  // loading 0 and 1, one report per 30 s chunk, releasing 0 and 1, the result.
  EXPECT_EQ(view->types, (std::vector<std::string>{"progress", "progress", "progress", "progress", "progress",
                                                   "progress", "result"}));
  EXPECT_EQ(view->sequences, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(SpeechCommands, ParakeetDeleteWaitsOffTheMainThread) {
  test::write_silence(data / "talk.wav", 5.0);
  std::promise<void> open, in_decode;
  gate = open.get_future().share();
  entered = &in_decode;
  ASSERT_TRUE(
      call("start_parakeet_transcription",
           Json{{"sessionId", "s1"}, {"jobId", "tr-2"}, {"request", {{"audioPath", (data / "talk.wav").string()}}}}));
  ASSERT_EQ(in_decode.get_future().wait_for(20s), std::future_status::ready);
  // The routing call returns at once; the answer waits for the transcription.
  std::promise<Reply> answer;
  Invocation inv;
  inv.command = "delete_parakeet_model";
  inv.responder = Responder([&](Reply r) { answer.set_value(std::move(r)); });
  auto routed = std::async(std::launch::async, [&] { return router->route(std::move(inv)); });
  const bool returned = routed.wait_for(20s) == std::future_status::ready;
  auto reply = answer.get_future();
  EXPECT_TRUE(returned);
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  open.set_value();
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  auto r = reply.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->text(), "null");
  ASSERT_TRUE(finished("tr-2"));
  EXPECT_EQ(view->types.back(), "result");
  EXPECT_FALSE(service->loaded());
}

TEST_F(SpeechCommands, AudioReadChecksThePathFirst) {
  test::write_file(data / "rif.wav", "RIF");
  test::write_file(data / "empty.wav", "");
  fs::create_directories(data / "folder");
  test::write_file(home.home() / "secret.wav", "RIFF");
  fs::create_symlink(home.home() / "secret.wav", data / "link.wav");
  const fs::path root = home.documents() / "Halvex/projects";
  struct Case {
    Json path;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {(data / "rif.wav").string(), "[82,73,70]"},
      {(data / "empty.wav").string(), "[]"},
      {(data / "folder/../rif.wav").string(), "[82,73,70]"},
      {"p1/data/rif.wav", "Audio path must be absolute."},
      {(data / "missing.wav").string(), "Invalid audio path: No such file or directory (os error 2)"},
      {(data / "folder").string(), "Audio file not found."},
      {(data / "link.wav").string(), "Audio path is outside trovel project data."},
      {(root / "p1/../../../../secret.wav").string(), "Audio path is outside trovel project data."},
      {5,
       "invalid args `path` for command `read_transcription_audio_bytes`: invalid type: integer `5`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto r = call("read_transcription_audio_bytes", Json{{"path", c.path}});
    EXPECT_EQ(r ? r->text() : r.error().text, c.outcome) << c.path;
  }
}

TEST_F(SpeechCommands, ModelStatusWithNothingOnDiskAndDeletesOfAbsentModels) {
  test::ScopedEnv vocals("HALVEX_VOCALS_MODEL_DIR", std::nullopt);
  test::ScopedEnv parakeet("PARAKEET_MODEL_DIR", std::nullopt);
  test::ScopedEnv sherpa("SHERPA_ONNX_MODEL_DIR", std::nullopt);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get_parakeet_model_status",
       R"({"installed":false,"loaded":false,"path":null,"provider":null,"source":"missing","manifestValid":null})"},
      {"get_whisper_model_status", R"({"installed":false,"loaded":false,"path":null,"provider":null})"},
      {"delete_parakeet_model", "null"},
      {"delete_whisper_model", "null"},
      {"delete_vocals_isolate_model", "null"},
  };
  for (const auto& [command, answer] : cases) {
    auto r = call(command, Json::object());
    ASSERT_TRUE(r) << command << ": " << r.error().text;
    EXPECT_EQ(r->text(), answer) << command;
  }
  auto vocals_status = call("get_vocals_isolate_model_status", Json::object());
  ASSERT_TRUE(vocals_status);
  const auto v = vocals_status->json();
  EXPECT_EQ(v["path"].is_null(), !v["installed"].get<bool>()) << vocals_status->text();
}

}  // namespace
}  // namespace hx::commands
