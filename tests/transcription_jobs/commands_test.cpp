#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/transcription_jobs.h"
#include "support/onnx_models.h"
#include "support/recording_view.h"
#include "support/routed_call.h"
#include "support/swapping_name.h"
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

// The recorded job messages' types and sequence numbers, in order.
struct View final : test::RecordingView {
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const Json& envelope : test::job_envelopes(*this)) out.push_back(envelope["message"]["type"]);
    return out;
  }
  std::vector<std::uint64_t> sequences() {
    std::vector<std::uint64_t> out;
    for (const Json& envelope : test::job_envelopes(*this)) out.push_back(envelope["sequence"]);
    return out;
  }
};

// A Parakeet recogniser whose decode waits for `gate` when one is set.
struct Recognizer final : SpeechRecognizer {
  // A member because provider() returns a reference, which must outlive the call.
  std::string provider_ = "cpu";
  std::shared_future<void> gate;
  // Borrowed from the test, which keeps the promise alive for as long as decode may run.
  std::promise<void>* entered = nullptr;
  const std::string& provider() const override { return provider_; }
  std::optional<OfflineRecognizerResult> decode(std::int32_t, std::span<const float>) override {
    // The exchange clears the pointer, so the promise is set once: decode runs for each chunk, and
    // a second set_value would throw. The signal comes before the wait, or a test that opens the
    // gate after the signal would hang.
    if (entered) std::exchange(entered, nullptr)->set_value();
    // A default-made shared_future has no state, and waiting on it is undefined.
    if (gate.valid()) gate.wait();
    // The token starts with U+2581, the mark SentencePiece puts at the start of a word.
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
    // A fixed folder keeps environment variables and installed models out of the transcriptions.
    o.resolve_model_dir = [dir = home.home() / "model"]() -> Result<fs::path> { return dir; };
    // `gate` and `entered` are read when the recogniser is created, not in SetUp, so a test may
    // set them up to its first transcription. Later changes do not reach a recogniser that already
    // exists.
    o.create_recognizer = [this](const fs::path&, const std::string&,
                                 std::uint32_t) -> transcription::TResult<std::unique_ptr<SpeechRecognizer>> {
      auto r = std::make_unique<Recognizer>();
      r->gate = gate;
      r->entered = entered;
      return std::unique_ptr<SpeechRecognizer>(std::move(r));
    };
    service = std::make_shared<transcription::ParakeetService>(std::move(o));
    // The jobs below name this session as their sessionId.
    registry->activate_frontend_session("s1");
    router = std::make_unique<Router>(command_table());
    router->manage(registry);
    router->manage(service);
  }
  // Blocks until the reply is there. The view is taken from the member at each call, so a test can
  // put in a fresh one between jobs.
  Reply call(const std::string& command, Json args) {
    Invocation inv;
    inv.command = command;
    inv.body = std::move(args);
    inv.webview = view;
    return test::route_and_wait(*router, std::move(inv));
  }
  // Polls until the job has left the registry, for 20 s at most. An id that was never registered
  // counts as finished at once, so the start has to be asserted first.
  bool finished(const std::string& job) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (registry->contains(job))
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }

  // Members are destroyed in reverse order: the router goes first and the fake home, with the
  // files the others use, last.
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
  // 45 s make two chunks, 0 to 30 and 30 to 45, hence two progress reports between loading and
  // releasing.
  test::write_silence(data / "talk.wav", 45.0);
  auto started = call("start_parakeet_transcription",
                      Json{{"sessionId", "s1"},
                           {"jobId", "tr-1"},
                           {"request", {{"audioPath", (data / "talk.wav").string()}, {"language", "de"}}}});
  ASSERT_TRUE(started) << started.error().text;
  // The start itself answers null; the transcript arrives as a message.
  EXPECT_EQ(started->text(), "null");
  ASSERT_TRUE(finished("tr-1"));
  // loading 0 and 1, one report per 30 s chunk, releasing 0 and 1, the result.
  EXPECT_EQ(view->types(), (std::vector<std::string>{"progress", "progress", "progress", "progress", "progress",
                                                     "progress", "result"}));
  // One sequence runs through progress and result alike, 0 to 6 for the seven messages.
  EXPECT_EQ(view->sequences(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
}

// Audio the worker refuses ends the job with the refusal's kind as its code,
// and the worker's sentence inside the service's own.
TEST_F(SpeechCommands, ParakeetJobOfUnreadableAudioEndsAsInvalidInput) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> write;
    // Only the beginning of the message, as the last case goes on with the reader's own reason.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no channels",
       [](const fs::path& p) {
         test::write_wav_int(p, {.channels = 0}, {1, 2});
       },
       "Inference error: Invalid audio: Audio has no channels"},
      {"999 Hz",
       [](const fs::path& p) {
         test::write_wav_int(p, {.channels = 1, .sample_rate = 999}, {1, 2});
       },
       "Inference error: Invalid audio: Audio has an invalid sample rate"},
      {"not a WAV file", [](const fs::path& p) { test::write_file(p, "ID3 not audio"); },
       "Inference error: Invalid audio: Failed to read audio: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.write(data / "bad.wav");
    // A view of its own for each case, so the envelopes below belong to this job alone.
    view = std::make_shared<View>();
    const std::string job = "bad-" + std::to_string(n++);
    // The start succeeds even for a file nobody can read: the refusal comes later, as the job's
    // last message.
    ASSERT_TRUE(
        call("start_parakeet_transcription",
             Json{{"sessionId", "s1"}, {"jobId", job}, {"request", {{"audioPath", (data / "bad.wav").string()}}}}));
    ASSERT_TRUE(finished(job));
    const auto envelopes = test::job_envelopes(*view);
    ASSERT_FALSE(envelopes.empty());
    const Json& last = envelopes.back()["message"];
    ASSERT_EQ(last["type"], "error");
    EXPECT_EQ(last["payload"]["code"], Json("invalid_input"));
    const std::string message = last["payload"]["message"];
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
}

TEST_F(SpeechCommands, ParakeetDeleteWaitsOffTheMainThread) {
  test::write_silence(data / "talk.wav", 5.0);
  std::promise<void> open, in_decode;
  // Has to be set before the start, because the recogniser takes its copy when it is created.
  gate = open.get_future().share();
  entered = &in_decode;
  ASSERT_TRUE(
      call("start_parakeet_transcription",
           Json{{"sessionId", "s1"}, {"jobId", "tr-2"}, {"request", {{"audioPath", (data / "talk.wav").string()}}}}));
  // Once decode has begun, the service is busy until the gate opens, which is the state the delete
  // has to meet.
  ASSERT_EQ(in_decode.get_future().wait_for(20s), std::future_status::ready);
  // The routing call returns at once; the answer waits for the transcription.
  std::promise<Reply> answer;
  Invocation inv;
  inv.command = "delete_parakeet_model";
  inv.responder = Responder([&](Reply r) { answer.set_value(std::move(r)); });
  // Routed on another thread, so that a route that blocks shows up as a timeout here and the test
  // can still open the gate.
  auto routed = std::async(std::launch::async, [&] { return router->route(std::move(inv)); });
  const bool returned = routed.wait_for(20s) == std::future_status::ready;
  auto reply = answer.get_future();
  // EXPECT and not ASSERT: returning here would skip open.set_value(), and the destructor of
  // `routed` would then wait for a route that cannot end.
  EXPECT_TRUE(returned);
  // The decode is still held, so an answer by now would mean the delete had not waited for it.
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  open.set_value();
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  auto r = reply.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->text(), "null");
  ASSERT_TRUE(finished("tr-2"));
  // The delete did not cancel the job: it ended with its result, and only then was the model
  // unloaded.
  EXPECT_EQ(view->types().back(), "result");
  EXPECT_FALSE(service->loaded());
}

TEST_F(SpeechCommands, AudioReadChecksThePathFirst) {
  test::write_file(data / "rif.wav", "RIF");
  test::write_file(data / "empty.wav", "");
  fs::create_directories(data / "folder");
  test::write_file(home.home() / "secret.wav", "RIFF");
  // The link lies inside the project data but its target does not, and the target is what counts.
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

// An audio file that keeps turning into a FIFO and back after its check:
// every read answers at once, the file's bytes or an error.
TEST_F(SpeechCommands, AudioReadOfAFileTurningIntoAFifoAnswersAtOnce) {
  test::write_file(data / "rif.wav", "RIF");
  test::SwappingName swapping(data / "rif.wav");
  ASSERT_TRUE(swapping.started());
  int served = 0, refused = 0, wrong = 0;
  const bool at_once = swapping.answers_at_once(3000, [&] {
    auto r = call("read_transcription_audio_bytes", Json{{"path", (data / "rif.wav").string()}});
    // Both refusals are right, depending on when the swap falls: the first text is the one a
    // folder gets from the path check above, the second names the file itself as not regular.
    if (r && r->text() == "[82,73,70]")
      ++served;
    else if (!r && (r.error().text == "Audio file not found." || r.error().text == "Not a regular file: rif.wav"))
      ++refused;
    else
      ++wrong;
  });
  swapping.stop();
  EXPECT_TRUE(at_once) << "a read waited on the FIFO";
  EXPECT_EQ(wrong, 0);
  // Refusals are not required, as a single row of reads may happen to meet the file every time.
  EXPECT_GT(served, 0);
}

TEST_F(SpeechCommands, ModelStatusWithNothingOnDiskAndDeletesOfAbsentModels) {
  // With the three variables removed, a model folder set up on the machine running the test cannot
  // change the answers.
  test::ScopedEnv vocals("HALVEX_VOCALS_MODEL_DIR", std::nullopt);
  test::ScopedEnv parakeet("PARAKEET_MODEL_DIR", std::nullopt);
  test::ScopedEnv sherpa("SHERPA_ONNX_MODEL_DIR", std::nullopt);
  // Parakeet is reported missing although the fixture's service has a complete folder: the status
  // searches the disk by its own rule and does not ask resolve_model_dir. The texts are compared
  // whole, so the order of the keys and the explicit nulls count too. Deleting a model that is not
  // there is a success.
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
  // Whether a vocals model is found is left open; what must hold is that a path is given exactly
  // when one is installed.
  EXPECT_EQ(v["path"].is_null(), !v["installed"].get<bool>()) << vocals_status->text();
}

TEST_F(SpeechCommands, ModelStatusesNameTheDeviceTheModelsRunOn) {
  // Removed so that CPU is reported as the default and not because a variable asks for it.
  test::ScopedEnv vocals_cpu("HALVEX_VOCALS_CPU", std::nullopt);
  test::ScopedEnv demucs_cpu("HALVEX_DEMUCS_CPU", std::nullopt);
  const fs::path vocals = home.home() / "vocals";
  fs::create_directories(vocals);
  // Files with any content are enough, because the status does not load the model.
  for (const char* f : {"config.json", "UVR-MDX-NET-Voc_FT.onnx"}) std::ofstream(vocals / f) << "x";
  test::ScopedEnv vocals_dir("HALVEX_VOCALS_MODEL_DIR", vocals.string());
  const fs::path whisper = home.data_home() / "com.halvex.app/models/whisper-large-v3-turbo-dml";
  fs::create_directories(whisper);
  for (const char* f : {"config.json", "encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"})
    std::ofstream(whisper / f) << "x";
  // No DirectML on this platform: both run on the CPU.
  for (const char* command : {"get_vocals_isolate_model_status", "get_whisper_model_status"}) {
    auto r = call(command, Json::object());
    ASSERT_TRUE(r) << command << ": " << r.error().text;
    EXPECT_EQ(r->json()["installed"], true) << command;
    EXPECT_EQ(r->json()["provider"], "CPU") << command;
  }
}

TEST_F(SpeechCommands, AModelTheSpeechLibraryCannotUseEndsOnlyItsTestLoad) {
  // Valid ONNX files that are no speech model: the speech library ends the
  // process that loads them. The commands run in this process with the
  // library's recognisers; the helper process loads the model first.
  const fs::path onnx = test::generated_models() / "identity.onnx";
  ASSERT_TRUE(fs::exists(onnx)) << "python3-onnx could not generate the models";
  // Writes a folder that has every expected file name, so it counts as installed and fails only
  // when loaded. tokens.txt gets two lines of token and id, the other text files an empty JSON
  // object.
  auto write_model = [&](const fs::path& dir, std::vector<const char*> onnx_files, std::vector<const char*> others) {
    fs::create_directories(dir);
    for (const char* f : onnx_files) fs::copy_file(onnx, dir / f);
    for (const char* f : others) std::ofstream(dir / f) << (std::string(f) == "tokens.txt" ? "a 0\nb 1\n" : "{}");
  };
  const fs::path parakeet = home.home() / "wrong-parakeet";
  write_model(parakeet, {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"}, {"tokens.txt"});
  test::ScopedEnv parakeet_env("PARAKEET_MODEL_DIR", parakeet.string());
  const fs::path whisper = home.data_home() / "com.halvex.app/models/whisper-large-v3-turbo-dml";
  write_model(whisper, {"encoder.int8.onnx", "decoder.int8.onnx"}, {"tokens.txt", "config.json"});
  // Takes the place of the fixture's service. With default options it searches for the folder
  // itself and uses the library's recogniser.
  router->manage(std::make_shared<transcription::ParakeetService>(transcription::ParakeetServiceOptions{}));
  test::write_silence(data / "talk.wav", 1.0);

  auto probe = call("probe_parakeet_transcription", Json::object());
  ASSERT_TRUE(probe) << probe.error().text;
  // The probe succeeds as a command and puts the failure in its reply: the model is installed, but
  // not available.
  EXPECT_EQ(
      probe->text(),
      R"({"available":false,"provider":"cpu","modelInstalled":true,"reason":"Failed to start Parakeet inference."})");
  auto direct = call("transcribe_parakeet_local", Json{{"request", {{"audioPath", (data / "talk.wav").string()}}}});
  ASSERT_FALSE(direct);
  // The direct command passes on the full reason, with the folder and the exit status of the test
  // load.
  EXPECT_EQ(direct.error().text, "Failed to load model: The files in " + parakeet.string() +
                                     " are not a Parakeet model the speech library can load (a test load ended with "
                                     "exit status 255).");

  ASSERT_TRUE(call("start_whisper_transcription",
                   Json{{"sessionId", "s1"},
                        {"jobId", "tr-w"},
                        {"request", {{"audioPath", (data / "talk.wav").string()}, {"language", nullptr}}}}));
  ASSERT_TRUE(finished("tr-w"));
  // The recorded scripts are shared with the thread that delivers messages, so they are read under
  // the view's lock.
  std::lock_guard lock(view->mutex);
  ASSERT_FALSE(view->scripts.empty());
  const std::string& last = view->scripts.back();
  EXPECT_NE(last.find("\"type\":\"error\""), std::string::npos) << last;
  // Both the engine's sentence and the folder must be in the message, so that a user can tell
  // which model is meant.
  EXPECT_NE(last.find("Failed to create sherpa-onnx Whisper engine (both DirectML and CPU fallback). The files in " +
                      whisper.string() + " are not a Whisper model the speech library can load"),
            std::string::npos)
      << last;
}

TEST_F(SpeechCommands, StatusProbeAndTranscriptionFindTheSameModelFolder) {
  test::ScopedEnv parakeet("PARAKEET_MODEL_DIR", std::nullopt);
  test::ScopedEnv sherpa("SHERPA_ONNX_MODEL_DIR", std::nullopt);
  // The program's own folder rule, with a stand-in recogniser.
  transcription::ParakeetServiceOptions o;
  // Only the recogniser is replaced; resolve_model_dir keeps its default, which is the rule under
  // test.
  o.create_recognizer = [](const fs::path&, const std::string&,
                           std::uint32_t) -> transcription::TResult<std::unique_ptr<SpeechRecognizer>> {
    return std::unique_ptr<SpeechRecognizer>(std::make_unique<Recognizer>());
  };
  router->manage(std::make_shared<transcription::ParakeetService>(std::move(o)));
  auto write_model = [](const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
      std::ofstream(dir / f) << "x";
  };
  test::write_silence(data / "talk.wav", 1.0);
  const Json transcribe{{"request", {{"audioPath", (data / "talk.wav").string()}}}};
  const fs::path models = home.data_home() / "com.halvex.app" / "models";

  // The first variable names an existing folder without the model: it hides
  // the second, complete one, for every command alike.
  fs::create_directories(home.home() / "empty");
  write_model(home.home() / "complete");
  // The first variable decides by the existence of its folder, not by what is in it. Falling
  // through to the second would report a model the user did not choose.
  setenv("PARAKEET_MODEL_DIR", (home.home() / "empty").c_str(), 1);
  setenv("SHERPA_ONNX_MODEL_DIR", (home.home() / "complete").c_str(), 1);
  auto status = call("get_parakeet_model_status", Json::object());
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->json()["installed"], false);
  EXPECT_EQ(status->json()["source"], "missing");
  auto probe = call("probe_parakeet_transcription", Json::object());
  ASSERT_TRUE(probe) << probe.error().text;
  // The provider is null here because no folder with a model was found, unlike a model that is
  // found and fails to load, which still names "cpu".
  EXPECT_EQ(probe->text(),
            R"({"available":false,"provider":null,"modelInstalled":false,"reason":"Model is not installed."})");
  auto direct = call("transcribe_parakeet_local", transcribe);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text, "Local model is not installed");

  // Only the folder of the older layout: the probe moves it into place like
  // the status does, and the transcription uses it.
  unsetenv("PARAKEET_MODEL_DIR");
  unsetenv("SHERPA_ONNX_MODEL_DIR");
  write_model(models / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8");
  // The probe has to come before the status: the status moves the folder too, and called first it
  // would hide a probe that does not.
  probe = call("probe_parakeet_transcription", Json::object());
  ASSERT_TRUE(probe) << probe.error().text;
  EXPECT_EQ(probe->json()["modelInstalled"], true) << probe->text();
  // The new folder's name lacks the sherpa-onnx- prefix of the old one.
  EXPECT_TRUE(fs::exists(models / "nemo-parakeet-tdt-0.6b-v3-int8" / "tokens.txt"));
  status = call("get_parakeet_model_status", Json::object());
  ASSERT_TRUE(status) << status.error().text;
  // Found in the program's own models folder and not through a variable.
  EXPECT_EQ(status->json()["source"], "cache");
  direct = call("transcribe_parakeet_local", transcribe);
  ASSERT_TRUE(direct) << direct.error().text;
  EXPECT_EQ(direct->json()["text"], "hello.");
}

}  // namespace
}  // namespace hx::commands
