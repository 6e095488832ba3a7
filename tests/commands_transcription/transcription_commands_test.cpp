/*
 * Checks how the transcription commands decode requests, choose a provider, answer, and report
 * while a job runs, all without a real model. FakeSpeech builds a ParakeetService whose model
 * folder and recogniser factory come from its options, and `call` sends a command to that service
 * through a fresh router. The factory keeps a pointer to its FakeSpeech, so the fake must outlive
 * the use of the service. The message tests at the end skip the router and call the sending
 * functions directly, on a progress channel and on a job context over a recording view.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/transcription_commands.h"
#include "support/recording_view.h"
#include "support/routed_call.h"
#include "support/test_support.h"
#include "support/wav_file.h"
#include "transcription/parakeet_worker.h"
#include "video/jobs/registry.h"

namespace hx::commands {
namespace {

using json::Json;
using transcription::OfflineRecognizerResult;
using transcription::SpeechRecognizer;
using transcription::TranscriptionError;

// Decodes each text and flattens the result to one string, so that accepted and refused requests
// share a single comparison.
TEST(TranscribeRequest, DecodingAndItsErrorTexts) {
  struct Case {
    const char* json;
    std::string outcome;  // "path|language|isolate" or the error text
  };
  // An absent or null language shows as `-`, an empty one as nothing, so `a|-|0` and `a||0` are
  // different results. A wrong type is reported before a missing field, as the row with only
  // `isolateVocals` shows. The array form goes by position: it needs the first two elements, even
  // if the second is null, and lets the third default to false. In a list of four, a wrongly typed
  // third element is reported before the surplus one.
  const std::vector<Case> cases = {
      {R"({"audioPath":"a.wav"})", "a.wav|-|0"},
      {R"({"audioPath":"","language":null,"isolateVocals":true,"other":[1]})", "|-|1"},
      {R"({"audioPath":"a","language":" en "})", "a| en |0"},
      {R"({"audioPath":"a","language":""})", "a||0"},
      {R"({"audio_path":"a"})", "missing field `audioPath`"},
      {R"({"audioPath":"a","isolateVocals":null})", "invalid type: null, expected a boolean"},
      {R"({"audioPath":"a","isolateVocals":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"audioPath":5,"isolateVocals":"yes"})", "invalid type: integer `5`, expected a string"},
      {R"({"isolateVocals":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"audioPath":"a","language":7})", "invalid type: integer `7`, expected a string"},
      {R"([])", "invalid length 0, expected struct ParakeetTranscribeRequest with 3 elements"},
      {R"(["a"])", "invalid length 1, expected struct ParakeetTranscribeRequest with 3 elements"},
      {R"(["a",null])", "a|-|0"},
      {R"(["a","de",true])", "a|de|1"},
      {R"(["a",null,true,0])", "invalid length 4, expected fewer elements in array"},
      {R"(["a",null,1,0])", "invalid type: integer `1`, expected a boolean"},
      {R"("{\"audioPath\":\"a\"}")",
       "invalid type: string \"{\\\"audioPath\\\":\\\"a\\\"}\", expected struct ParakeetTranscribeRequest"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct ParakeetTranscribeRequest"},
  };
  for (const auto& c : cases) {
    auto r = read_parakeet_transcribe_request(Json::parse(c.json));
    const std::string got = r ? r->audio_path + "|" + r->language.value_or("-") + "|" + (r->isolate_vocals ? "1" : "0")
                              : r.error().text;
    EXPECT_EQ(got, c.outcome) << c.json;
  }
  // The Whisper request gives the same kind of error under its own struct name.
  auto whisper = read_whisper_transcribe_request(Json::array());
  ASSERT_FALSE(whisper);
  EXPECT_EQ(whisper.error().text, "invalid length 0, expected struct WhisperTranscribeRequest with 3 elements");
}

// A service over fake recognisers: `directml` and `cpu` say whether each
// provider loads, `decodes` whether its decode gives a result.
struct FakeSpeech {
  // `model` says whether the model files are written and `resolvable` whether the folder can be
  // named. `service()` reads these two when it is called, so set them first; the other three are
  // read through `this` whenever a recogniser is created.
  bool directml = false, cpu = true, decodes = true, model = true, resolvable = true;
  test::TempDir dir;
  int created = 0;

  // Ignores the samples and answers with a fixed result, so the tests depend only on what the
  // service makes of it.
  struct Recognizer final : SpeechRecognizer {
    std::string provider_;
    bool decodes;
    const std::string& provider() const override { return provider_; }
    // One token, starting at 0.5 and lasting 0.25, which the service turns into a word from 0.5 to
    // 0.75. The three bytes before `hello.` are U+2581, the mark that SentencePiece puts at the
    // start of a word; it does not appear in the reply's words.
    std::optional<OfflineRecognizerResult> decode(std::int32_t, std::span<const float>) override {
      if (!decodes) return std::nullopt;
      return OfflineRecognizerResult{
          "hello.", {"\xE2\x96\x81hello."}, std::vector<float>{0.5f}, std::vector<float>{0.25f}, ""};
    }
  };

  std::shared_ptr<transcription::ParakeetService> service() {
    // The folder is made even when no model is wanted, so the "not installed" case is an existing
    // folder without the files.
    std::filesystem::create_directories(dir / "model");
    if (model)
      for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
        std::ofstream(dir / "model" / f) << "x";
    transcription::ParakeetServiceOptions o;
    // The path and the flag are copied into the resolver, which therefore does not look at the
    // fake again.
    const auto path = dir / "model";
    const bool can_resolve = resolvable;
    o.resolve_model_dir = [path, can_resolve]() -> Result<std::filesystem::path> {
      if (!can_resolve) return fail("Cannot resolve data directory: HOME is not set");
      return path;
    };
    // Captures `this`: the fake must still exist whenever the service creates a recogniser.
    o.create_recognizer = [this](const std::filesystem::path&, const std::string& provider,
                                 std::uint32_t) -> transcription::TResult<std::unique_ptr<SpeechRecognizer>> {
      // A refused provider answers with an error value, not an exception, which lets the service
      // go on to the next one.
      if ((provider == "directml" && !directml) || (provider == "cpu" && !cpu))
        return transcription::tfail(
            TranscriptionError::model_load("Failed to create OfflineRecognizer (provider=" + provider + ")"));
      ++created;
      auto r = std::make_unique<Recognizer>();
      r->provider_ = provider;
      r->decodes = decodes;
      return std::unique_ptr<SpeechRecognizer>(std::move(r));
    };
    return std::make_shared<transcription::ParakeetService>(std::move(o));
  }
};

// Builds a new router for each call; state that should last between calls lives in the service. A
// null service is simply not registered.
Reply call(const std::shared_ptr<transcription::ParakeetService>& service, const std::string& command, Json args) {
  Router router(command_table());
  if (service) router.manage(service);
  Invocation inv;
  inv.command = command;
  inv.body = std::move(args);
  return test::route_and_wait(router, std::move(inv));
}

// The probe treats a missing model or a failing provider as an answer with `available` false, not
// as an error.
TEST(ParakeetProbe, AnswersForEachProviderOutcome) {
  struct Case {
    const char* name;
    bool directml, cpu, decodes, model;
    std::string answer;
  };
  // The flags stand in the order directml, cpu, decodes, model. Without a model the provider is
  // null, although both would load. In the two rows that fail to start, the answer names `cpu`,
  // even where a DirectML recogniser can be created, since loading alone does not count as
  // working.
  const std::vector<Case> cases = {
      {"no model", true, true, true, false,
       R"({"available":false,"provider":null,"modelInstalled":false,"reason":"Model is not installed."})"},
      {"directml works", true, true, true, true,
       R"({"available":true,"provider":"directml","modelInstalled":true,"reason":null})"},
      {"directml fails, cpu works", false, true, true, true,
       R"({"available":true,"provider":"cpu","modelInstalled":true,"reason":null})"},
      {"directml loads but cannot decode", true, true, false, true,
       R"({"available":false,"provider":"cpu","modelInstalled":true,"reason":"Failed to start Parakeet inference."})"},
      {"both fail", false, false, true, true,
       R"({"available":false,"provider":"cpu","modelInstalled":true,"reason":"Failed to start Parakeet inference."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeech fake;
    fake.directml = c.directml;
    fake.cpu = c.cpu;
    fake.decodes = c.decodes;
    fake.model = c.model;
    auto reply = call(fake.service(), "probe_parakeet_transcription", Json::object());
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->text(), c.answer);
  }
  // A folder that cannot be named is a real error, unlike a folder without a model.
  FakeSpeech unresolvable;
  unresolvable.resolvable = false;
  auto reply = call(unresolvable.service(), "probe_parakeet_transcription", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "Failed to load model: Cannot resolve data directory: HOME is not set");
}

// Sends one good file, then one request for each way of being refused, all to the same service.
TEST(TranscribeParakeetLocal, AnswersTheResultOrTheErrorText) {
  test::FakeHome home;
  FakeSpeech fake;
  auto service = fake.service();
  const auto data = home.documents() / "Halvex/projects/p1/data";
  std::filesystem::create_directories(data);
  // Two seconds of silence, which come back as `durationMs` 2000.
  test::write_silence(data / "a.wav", 2.0);
  const std::string wav = (data / "a.wav").string();
  // This file exists, so its refusal below can only be due to where it lies.
  test::write_silence(fake.dir / "outside.wav", 1.0);

  // Vocal isolation and language are accepted and have no effect here.
  auto ok = call(service, "transcribe_parakeet_local",
                 Json{{"request", {{"audioPath", wav}, {"isolateVocals", true}, {"language", "de"}}}});
  ASSERT_TRUE(ok) << ok.error().text;
  const std::string text = ok->text();
  // The processing time varies from run to run, so the text is checked in two pieces, before and
  // after that number.
  EXPECT_TRUE(text.starts_with(R"({"text":"hello.","durationMs":2000,"processingTimeMs":)")) << text;
  // DirectML is off by default in the fake, hence the provider `cpu`. The single word also forms
  // the single segment, with the same times.
  EXPECT_NE(
      text.find(R"("engine":"parakeet_local","provider":"cpu","words":[{"text":"hello.","startTime":0.5,)"
                R"("endTime":0.75}],"segments":[{"id":"seg-0","startTime":0.5,"endTime":0.75,"text":"hello."}]})"),
      std::string::npos)
      << text;

  // The absent file lies inside the project data and gets the system's error, while the relative
  // path and the outside path are refused by rule. The last two rows fail while the arguments are
  // decoded, so their texts name the command and the key.
  const std::vector<std::pair<Json, std::string>> failures = {
      {Json{{"request", {{"audioPath", (data / "absent.wav").string()}}}},
       "Invalid audio path: No such file or directory (os error 2)"},
      {Json{{"request", {{"audioPath", "p1/data/a.wav"}}}}, "Audio path must be absolute."},
      {Json{{"request", {{"audioPath", (fake.dir / "outside.wav").string()}}}},
       "Audio path is outside trovel project data."},
      {Json::object(),
       "invalid args `request` for command `transcribe_parakeet_local`: command transcribe_parakeet_local missing "
       "required key request"},
      {Json{{"request", {{"audioPath", 5}}}},
       "invalid args `request` for command `transcribe_parakeet_local`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& [args, error] : failures) {
    auto reply = call(service, "transcribe_parakeet_local", args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, error);
  }
  // The audio file is the good one from above, so the missing model is all that stands in the way.
  FakeSpeech empty;
  empty.model = false;
  auto missing = call(empty.service(), "transcribe_parakeet_local", Json{{"request", {{"audioPath", wav}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Local model is not installed");
}

// The same kind of message is accepted while the channel is open and refused once it is closed;
// the sender gets an error value to stop on.
TEST(TranscriptionMessages, ProgressSendsAndJobErrors) {
  auto channel = transcription::make_progress_channel();
  EXPECT_TRUE(send_transcription_progress(*channel, {"loading", 0, 0, 0.0, std::nullopt}));
  channel->close();
  auto late = send_transcription_progress(*channel, {"loading", 0, 0, 1.0, "cpu"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "sending on a disconnected channel");
  // Cancellation has its own code, by which the receiver can tell it from a failure.
  EXPECT_EQ(json::dump(transcription_job_error_value(transcription::TranscriptionError::cancelled().to_error())),
            R"({"code":"cancelled","fatal":true,"message":"Transcription was cancelled"})");
}

// Each dispatch becomes one script in the recording view, so the number of scripts shows what was
// sent.
TEST(TranscriptionMessages, JobPayloadsKeepTheirKeysSortedAndStopOnceCancelled) {
  auto view = std::make_shared<test::RecordingView>();
  CancelFlag cancel;
  auto context = video::new_native_job_context(view, "s1", "j1", cancel);
  transcription::TranscriptionResult result;
  result.engine = "parakeet_local";
  result.provider = "cpu";
  ASSERT_TRUE(dispatch_transcription_progress(context, {"loading", 0, 0, 0.0, std::nullopt}));
  ASSERT_TRUE(dispatch_transcription_result(context, result));
  ASSERT_EQ(view->scripts.size(), 2u);
  // Looks for the payload within the script, which leaves the text around it free to change. An
  // absent provider is sent as null, not left out.
  EXPECT_NE(view->scripts[0].find(R"({"chunkCount":0,"chunkIndex":0,"phase":"loading","provider":null,"ratio":0.0})"),
            std::string::npos)
      << view->scripts[0];
  EXPECT_NE(view->scripts[1].find(R"({"durationMs":0,"engine":"parakeet_local","processingTimeMs":0,"provider":"cpu",)"
                                  R"("segments":[],"text":"","words":[]})"),
            std::string::npos)
      << view->scripts[1];
  // The context was built before this call and still sees the flag. The refused dispatch adds no
  // script, so the count stays at 2.
  cancel.cancel();
  auto refused = dispatch_transcription_progress(context, {"loading", 0, 0, 1.0, "cpu"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Native job was cancelled");
  EXPECT_EQ(view->scripts.size(), 2u);
}

}  // namespace
}  // namespace hx::commands
