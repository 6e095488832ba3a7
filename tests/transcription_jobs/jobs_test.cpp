#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "commands/transcription_commands.h"
#include "commands/transcription_jobs.h"
#include "core/runtime.h"
#include "support/recording_view.h"
#include "support/routed_call.h"
#include "support/swapping_name.h"
#include "support/test_support.h"
#include "support/wav_file.h"
#include "transcription/parakeet_worker.h"
#include "transcription/vocals_isolate.h"
#include "transcription/wav_pcm.h"
#include "video/jobs/registry.h"

namespace hx::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// The web view: every job message's envelope, in order of evaluation.
struct View final : test::RecordingView {
  std::vector<Json> snapshot() { return test::job_envelopes(*this); }
  // "type:ratio" for progress, "type" otherwise; checks the sequence numbers
  // count from 0 without gaps.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    auto all = snapshot();
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i]["sequence"], i);
      const auto& m = all[i]["message"];
      std::string k = m["type"];
      if (k == "progress") k += ":" + std::string(m["payload"]["phase"]) + ":" + json::dump(m["payload"]["ratio"]);
      out.push_back(k);
    }
    return out;
  }
};

// A gate a test opens; waiting threads go on. Opening it again changes nothing.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  std::atomic<bool> opened{false};
  void open() {
    if (!opened.exchange(true)) promise.set_value();
  }
  bool wait() const { return future.wait_for(20s) == std::future_status::ready; }
};

// Bounded polling against a deadline: the registry tells no one when a job
// has been removed.
bool until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A recogniser that hears one word per window; `on_decode` runs first.
struct OneWord final : transcription::WhisperDecoder {
  std::function<void()> on_decode;
  std::string provider_ = "cpu";
  std::optional<transcription::OfflineRecognizerResult> decode(std::int32_t, std::span<const float>) override {
    if (on_decode) on_decode();
    transcription::OfflineRecognizerResult r;
    r.text = "word";
    r.lang = "en";
    return r;
  }
  const std::string& provider() const override { return provider_; }
};

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    data = home.documents() / "Halvex/projects/p1/data";
    fs::create_directories(data);
    test::write_silence(data / "talk.wav", 2.0);
    registry->activate_frontend_session("s1");
    router = std::make_unique<Router>(command_table());
    router->manage(registry);
  }
  void TearDown() override { set_transcription_job_options_for_testing({}); }

  Reply start(const std::string& command, const std::string& job, Json request) {
    Invocation inv;
    inv.command = command;
    inv.body = Json{{"sessionId", "s1"}, {"jobId", job}, {"request", std::move(request)}};
    inv.webview = view;
    return test::route_and_wait(*router, std::move(inv));
  }
  // Job options with a Whisper model folder of stand-in files.
  TranscriptionJobOptions with_whisper_model() const {
    fs::create_directories(home.home() / "whisper");
    for (const char* f : {"config.json", "encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"})
      test::write_file(home.home() / "whisper" / f, "x");
    TranscriptionJobOptions options;
    options.whisper.model_dir = [dir = home.home() / "whisper"]() -> Result<fs::path> { return dir; };
    return options;
  }
  // The same with 27 s of audio and OneWord as the recogniser.
  TranscriptionJobOptions with_one_word_whisper(std::function<void()> on_decode = {}) const {
    TranscriptionJobOptions options = with_whisper_model();
    options.whisper.read_wave = [](const std::string&) -> std::optional<transcription::WhisperWave> {
      return transcription::WhisperWave{std::vector<float>(16000 * 27, 0.0f), 16000};
    };
    options.whisper.create_decoder =
        [on_decode](const transcription::WhisperModelPaths&, const std::string&,
                    const std::optional<std::string>&) -> Result<std::unique_ptr<transcription::WhisperDecoder>> {
      auto d = std::make_unique<OneWord>();
      d->on_decode = on_decode;
      return std::unique_ptr<transcription::WhisperDecoder>(std::move(d));
    };
    return options;
  }
  Json talk(bool isolate) const {
    return Json{{"audioPath", (data / "talk.wav").string()}, {"isolateVocals", isolate}};
  }
  bool finished(const std::string& job) {
    return until([&] { return !registry->contains(job); });
  }

  test::FakeHome home;
  fs::path data;
  std::shared_ptr<video::NativeJobRegistry> registry = std::make_shared<video::NativeJobRegistry>();
  std::shared_ptr<View> view = std::make_shared<View>();
  std::unique_ptr<Router> router;
};

TEST_F(Jobs, PreparationMessagesInOrder) {
  // Without isolation: one result with the path as sent.
  ASSERT_TRUE(start("start_prepare_transcription_audio", "prepare-audio-1", talk(false)));
  ASSERT_TRUE(finished("prepare-audio-1"));
  ASSERT_EQ(view->kinds(), std::vector<std::string>{"result"});
  EXPECT_EQ(view->snapshot()[0]["message"]["payload"], Json({{"audioPath", (data / "talk.wav").string()}}));

  // With isolation: 0, the isolation's ratios, at least 1 with its provider,
  // the result; every report names the device the separation runs on.
  set_transcription_job_options_for_testing(
      {{},
       [](const fs::path&, const fs::path& output, const transcription::RatioCallback& report,
          const CancelFlag*) -> Result<std::string> {
         HX_TRY_STATUS(report(0.5));
         HX_TRY_STATUS(report(0.99));
         std::ofstream(output) << "RIFF";
         return std::string("cpu");
       }});
  view = std::make_shared<View>();
  ASSERT_TRUE(start("start_prepare_transcription_audio", "prepare-audio-2", talk(true)));
  ASSERT_TRUE(finished("prepare-audio-2"));
  EXPECT_EQ(view->kinds(),
            (std::vector<std::string>{"progress:isolating_vocals:0.0", "progress:isolating_vocals:0.5",
                                      "progress:isolating_vocals:0.99", "progress:isolating_vocals:1.0", "result"}));
  auto all = view->snapshot();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i]["message"]["payload"]["provider"], "cpu") << i;
  EXPECT_EQ(all[4]["message"]["payload"]["audioPath"], (fs::canonical(data) / "transcribe-audio-vocals.wav").string());
}

TEST_F(Jobs, PreparationWithoutIsolationWritesTheSpeechWav) {
  // What the page hands over without isolation: the range video (AAC in
  // MP4), other audio, a WAV already fit for the engines, and a silent video.
  const auto ffmpeg = [&](const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((data / name).string());
    auto made = test::run_command(argv);
    ASSERT_EQ(made.exit_code, 0) << made.output;
  };
  ffmpeg("range.mp4", {"-f",       "lavfi",   "-i",      "testsrc2=size=160x90:rate=25",
                       "-f",       "lavfi",   "-i",      "sine=frequency=220:beep_factor=3:sample_rate=44100",
                       "-t",       "3",       "-ac",     "2",
                       "-c:v",     "libx264", "-preset", "ultrafast",
                       "-pix_fmt", "yuv420p", "-c:a",    "aac"});
  ffmpeg("stereo.wav", {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000", "-t", "1.5", "-ac", "2"});
  ffmpeg("mute.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-t", "1", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p"});
  const fs::path made = fs::canonical(data) / "transcribe-audio.wav";
  struct Case {
    std::string file;
    std::string answered;  // the result's path, empty for an error
    double seconds;
    std::string error;
  } cases[] = {
      {"range.mp4", made.string(), 3.0, {}},
      {"stereo.wav", made.string(), 1.5, {}},
      {"talk.wav", (data / "talk.wav").string(), 2.0, {}},
      {"mute.mp4", {}, 0, "No audio stream in "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(made);
    view = std::make_shared<View>();
    const std::string job = "prepare-plain-" + std::to_string(++n);
    ASSERT_TRUE(start("start_prepare_transcription_audio", job,
                      Json{{"audioPath", (data / c.file).string()}, {"isolateVocals", false}}));
    ASSERT_TRUE(finished(job));
    auto all = view->snapshot();
    ASSERT_EQ(all.size(), 1u);
    const auto& message = all[0]["message"];
    if (!c.error.empty()) {
      EXPECT_EQ(message["type"], "error");
      EXPECT_NE(json::dump(message["payload"]).find(c.error), std::string::npos) << json::dump(message);
      EXPECT_EQ(message["payload"]["code"], Json("invalid_input"));
      EXPECT_FALSE(fs::exists(made));
      continue;
    }
    ASSERT_EQ(message["type"], "result") << json::dump(message);
    ASSERT_EQ(message["payload"]["audioPath"], c.answered);
    auto wav = transcription::WavReader::open(std::string(message["payload"]["audioPath"]));
    ASSERT_TRUE(wav) << wav.error().text;
    EXPECT_EQ(wav->format().sample_rate, 16000u);
    EXPECT_EQ(wav->format().channels, 1u);
    EXPECT_EQ(wav->format().bits_per_sample, 16u);
    EXPECT_EQ(wav->format().format, transcription::SampleFormat::Int);
    // The length, give or take the encoder's priming.
    EXPECT_NEAR(static_cast<double>(wav->total_samples()) / 16000, c.seconds, 0.06);
  }

  // A cancelled preparation writes nothing.
  fs::remove(made);
  CancelFlag cancel;
  cancel.cancel();
  auto cancelled = prepare_speech_wav((data / "range.mp4").string(), &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_FALSE(fs::exists(made));
}

// A header that the speech WAV preparation or the Whisper pass cannot take
// as it is: bad input, on every path, with one text for a header without
// channels. A 16-bit mono 16 kHz file in the extensible format, or with a
// block align of its own, is converted like any other, as the speech
// library reads only a plain PCM header.
TEST_F(Jobs, BadHeadersAreInvalidInputAndOnlyAPlainPcmHeaderIsUsedAsItIs) {
  set_transcription_job_options_for_testing(with_whisper_model());
  // Offsets in the header of test::wav_header: fmt chunk size 16, block align
  // 32, bits per sample 34.
  const auto patched = [](std::size_t at, std::uint32_t value, int bytes) {
    return [=](const fs::path& p) {
      std::string wav = test::wav_header({}, 3200) + std::string(3200, '\x11');
      for (int i = 0; i < bytes; ++i) wav[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
      test::write_file(p, wav);
    };
  };
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> write;
    std::string prepared;  // the preparation's error text (its start), empty: converted
    std::string whisper;   // the Whisper pass's, empty: not tried
  };
  const std::vector<Case> cases = {
      {"not audio", [](const fs::path& p) { test::write_file(p, "ID3 not audio at all"); },
       "Failed to open audio: ", ""},
      {"a 4 GiB fmt chunk", patched(16, 0xFFFFFFF0u, 4), "Failed to open audio: ", ""},
      {"0 bits per sample", patched(34, 0, 2), "No audio stream in ", ""},
      // Not used as it is: FFmpeg reads it, in blocks of its own size.
      {"block align 5", patched(32, 5, 2), "", ""},
      {"no channels",
       [](const fs::path& p) {
         test::write_wav_int(p, {.channels = 0}, {1, 2});
       },
       "Invalid audio: Audio has no channels", "Invalid audio: Audio has no channels"},
      {"16-bit mono 16 kHz, extensible",
       [](const fs::path& p) { test::write_wav_int(p, {.extensible = true}, std::vector<std::int32_t>(16000, 1234)); },
       "", ""},
  };
  const fs::path made = fs::canonical(data) / "transcribe-audio.wav";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(made);
    c.write(data / "bad.wav");
    const Json request{{"audioPath", (data / "bad.wav").string()}, {"isolateVocals", false}};
    for (const auto& [command, expected] : {std::pair{"start_prepare_transcription_audio", c.prepared},
                                            std::pair{"start_whisper_transcription", c.whisper}}) {
      SCOPED_TRACE(command);
      if (expected.empty() && std::string(command) == "start_whisper_transcription") continue;
      view = std::make_shared<View>();
      const std::string job = "bad-" + std::to_string(n++);
      ASSERT_TRUE(start(command, job, request));
      ASSERT_TRUE(finished(job));
      auto all = view->snapshot();
      ASSERT_EQ(all.size(), 1u);
      const auto& message = all[0]["message"];
      if (expected.empty()) {
        ASSERT_EQ(message["type"], "result") << json::dump(message);
        EXPECT_EQ(message["payload"]["audioPath"], made.string());
        const std::string bytes = test::read_file(made);
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(bytes.substr(20, 2), std::string("\x01\x00", 2));  // plain PCM
        auto wav = transcription::WavReader::open(made);
        ASSERT_TRUE(wav) << wav.error().text;
        std::vector<float> samples;
        ASSERT_TRUE(wav->read_samples(wav->total_samples(), samples));
        if (c.what.ends_with("extensible")) {
          ASSERT_EQ(samples.size(), 16000u);
          EXPECT_EQ(samples[8000], 1234 / 32768.0f);
        }
        continue;
      }
      ASSERT_EQ(message["type"], "error");
      const std::string text = message["payload"]["message"];
      EXPECT_TRUE(text.starts_with(expected)) << text;
      EXPECT_EQ(message["payload"]["code"], Json("invalid_input"));
    }
  }
}

// The range video keeps turning into a FIFO and back while preparations
// run: each start is refused by the audio path check or runs a job that
// ends with one message (the speech WAV or the reader's refusal) without
// waiting in the FIFO's open; a job still running after a few seconds is
// let go by opening the FIFO's other end, so a failure shows instead of
// hanging the run. A FIFO itself never gets past the path check.
TEST_F(Jobs, PreparationOfAFileTurningIntoAFifoEndsAtOnce) {
  auto made = test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "sine=frequency=220:beep_factor=3:sample_rate=44100", "-t", "1", "-c:a", "aac",
                                 (data / "range.m4a").string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const Json request{{"audioPath", (data / "range.m4a").string()}, {"isolateVocals", false}};
  const fs::path speech_wav = fs::canonical(data) / "transcribe-audio.wav";

  ASSERT_EQ(::mkfifo((data / "pipe.m4a").c_str(), 0600), 0);
  auto fifo = start("start_prepare_transcription_audio", "fifo",
                    Json{{"audioPath", (data / "pipe.m4a").string()}, {"isolateVocals", false}});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text, "Audio file not found.");

  test::SwappingName swapping(data / "range.m4a");
  ASSERT_TRUE(swapping.started());
  int results = 0, refusals = 0;
  // At least thirty starts, and on until one was served (a row of quick
  // refusals can fall while the swapping thread waits for the processor).
  for (int i = 0; i < 150 && (i < 30 || results == 0); ++i) {
    view = std::make_shared<View>();
    const std::string job = "swap-" + std::to_string(i);
    auto started = start("start_prepare_transcription_audio", job, request);
    if (!started) {
      EXPECT_EQ(started.error().text, "Audio file not found.");
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    bool stuck = false;
    while (registry->contains(job)) {
      if (std::chrono::steady_clock::now() > deadline) {
        stuck = true;
        swapping.release();
      }
      std::this_thread::yield();
    }
    ASSERT_FALSE(stuck) << "preparation " << i << " waited on the FIFO";
    auto all = view->snapshot();
    ASSERT_EQ(all.size(), 1u);
    const auto& message = all[0]["message"];
    if (message["type"] == "result") {
      ++results;
      EXPECT_EQ(message["payload"]["audioPath"], speech_wav.string());
    } else {
      ++refusals;
      EXPECT_NE(json::dump(message["payload"]).find("Failed to open audio: Not a regular file: range.m4a"),
                std::string::npos)
          << json::dump(message);
    }
  }
  swapping.stop();
  if (results == 0) {
    // Every start met the name at the wrong moment (a busy machine): with the
    // file back in place the same preparation is served.
    view = std::make_shared<View>();
    ASSERT_TRUE(start("start_prepare_transcription_audio", "settled", request));
    ASSERT_TRUE(finished("settled"));
    ASSERT_EQ(view->snapshot().size(), 1u);
    EXPECT_EQ(view->snapshot()[0]["message"]["type"], "result");
  }
  auto wav = transcription::WavReader::open(speech_wav);
  ASSERT_TRUE(wav) << wav.error().text;
  EXPECT_NEAR(static_cast<double>(wav->total_samples()) / 16000, 1.0, 0.06);
}

TEST_F(Jobs, WhisperJobReportsEveryWindowThenTheResult) {
  set_transcription_job_options_for_testing(with_one_word_whisper());
  ASSERT_TRUE(start("start_whisper_transcription", "tr-w", talk(false)));
  ASSERT_TRUE(finished("tr-w"));
  EXPECT_EQ(view->kinds(),
            (std::vector<std::string>{"progress:inferencing:0.5", "progress:inferencing:1.0", "result"}));
  const auto result = view->snapshot().back()["message"]["payload"];
  EXPECT_EQ(result["engine"], "whisper_local");
  EXPECT_EQ(result["durationMs"], 27000);
}

// Headers no recording carries reach the page as the same sentence from
// the preparation (before FFmpeg is asked) and from the Whisper job (before
// the speech library reads the file): no empty speech WAV, no result.
TEST_F(Jobs, HeadersNoRecordingCarriesEndEveryJobWithItsSentence) {
  TranscriptionJobOptions options = with_whisper_model();
  set_transcription_job_options_for_testing(std::move(options));
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> write;
    std::string prepare, whisper;  // the error each job ends with
  };
  std::vector<Case> cases;
  for (const auto& w : test::hostile_wavs()) {
    const std::string text = w.rate_refused ? "Invalid audio: Invalid sample rate"
                                            : "Invalid audio: WAV file contains no audio samples";
    cases.push_back({w.what, [w](const fs::path& p) { test::write_hostile_wav(p, w); }, text, text});
  }
  // FFmpeg reads what such a file holds, bounded by its size: only the
  // library's reader, which sizes by the header, must not see it.
  cases.push_back({"two fmt chunks declaring 2 GiB", [](const fs::path& p) { test::write_two_format_wav(p); }, "",
                   "Invalid audio: Failed to read WAV audio file"});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.write(data / "hostile.wav");
    const Json request{{"audioPath", (data / "hostile.wav").string()}, {"isolateVocals", false}};
    for (const auto& [command, expected] : {std::pair{"start_prepare_transcription_audio", c.prepare},
                                            std::pair{"start_whisper_transcription", c.whisper}}) {
      SCOPED_TRACE(command);
      if (expected.empty()) continue;
      view = std::make_shared<View>();
      const std::string job = "hostile-" + std::to_string(n++);
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(start(command, job, request));
      ASSERT_TRUE(finished(job));
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
      ASSERT_EQ(view->kinds(), std::vector<std::string>{"error"});
      const std::string message = view->snapshot().back()["message"]["payload"]["message"];
      EXPECT_TRUE(message.starts_with(expected)) << message;
    }
    EXPECT_FALSE(fs::exists(data / "transcribe-audio.wav"));
  }
}

TEST_F(Jobs, FailuresReachThePageAsOneFatalError) {
  struct Case {
    std::string command;
    IsolateFn isolate;  // empty: the real isolation, whose model is not installed here
    std::vector<std::string> kinds;
    std::string message;
    std::string code;  // the error's kind
  };
  const std::string missing = "Vocals isolation model is not installed. Download it in transcription settings.";
  const IsolateFn throws = [](const fs::path&, const fs::path&, const transcription::RatioCallback&,
                              const CancelFlag*) -> Result<std::string> { throw std::runtime_error("boom"); };
  const std::vector<Case> cases = {
      {"start_prepare_transcription_audio", {}, {"progress:isolating_vocals:0.0", "error"}, missing, "not_found"},
      {"start_whisper_transcription", {}, {"progress:isolating_vocals:0.0", "error"}, missing, "not_found"},
      {"start_parakeet_transcription",
       {},
       {"progress:isolating_vocals:0.0", "error"},
       "Inference error: " + missing,
       "not_found"},
      {"start_parakeet_transcription",
       throws,
       {"progress:isolating_vocals:0.0", "error"},
       "Native task join error: boom",
       "internal"},
      {"start_prepare_transcription_audio",
       throws,
       {"progress:isolating_vocals:0.0", "error"},
       "Prepare audio task join error: boom",
       "internal"},
      {"start_whisper_transcription",
       throws,
       {"progress:isolating_vocals:0.0", "error"},
       "Whisper task join error: boom",
       "internal"},
  };
  router->manage(std::make_shared<transcription::ParakeetService>(transcription::ParakeetServiceOptions{}));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    set_transcription_job_options_for_testing({{}, c.isolate});
    view = std::make_shared<View>();
    const std::string job = "job-" + std::to_string(n++);
    ASSERT_TRUE(start(c.command, job, talk(true)));
    ASSERT_TRUE(finished(job));
    EXPECT_EQ(view->kinds(), c.kinds);
    EXPECT_EQ(view->snapshot().back()["message"]["payload"],
              Json({{"message", c.message}, {"fatal", true}, {"code", c.code}}));
  }
}

// The separation reads its input before it loads a model: a file that is
// no audio ends the job with the reader's refusal as its code, not internal.
TEST_F(Jobs, AnIsolationInputNoReaderTakesEndsTheJobAsInvalidInput) {
  test::write_file(data / "junk.wav", "not audio at all");
  set_transcription_job_options_for_testing(
      {{},
       [models = home.home() / "vocals"](const fs::path& input, const fs::path& output,
                                         const transcription::RatioCallback& report, const CancelFlag* cancel)
           -> Result<std::string> { return transcription::run_mdx_isolation(models, input, output, report, cancel); }});
  ASSERT_TRUE(start("start_prepare_transcription_audio", "junk-1",
                    Json{{"audioPath", (data / "junk.wav").string()}, {"isolateVocals", true}}));
  ASSERT_TRUE(finished("junk-1"));
  EXPECT_EQ(view->kinds(), (std::vector<std::string>{"progress:isolating_vocals:0.0", "error"}));
  const Json payload = view->snapshot().back()["message"]["payload"];
  EXPECT_TRUE(payload["message"].get<std::string>().starts_with("Failed to open WAV: ")) << payload.dump();
  EXPECT_EQ(payload["fatal"], Json(true));
  EXPECT_EQ(payload["code"], Json("invalid_input"));
}

TEST_F(Jobs, AMissingWhisperModelEndsTheJobAndTheCommandAsNotFound) {
  // The model's folder was never made.
  TranscriptionJobOptions options;
  options.whisper.model_dir = [dir = home.home() / "whisper"]() -> Result<fs::path> { return dir; };
  set_transcription_job_options_for_testing(std::move(options));
  ASSERT_TRUE(start("start_whisper_transcription", "tr-missing", talk(false)));
  ASSERT_TRUE(finished("tr-missing"));
  ASSERT_EQ(view->kinds(), std::vector<std::string>{"error"});
  EXPECT_EQ(view->snapshot().back()["message"]["payload"],
            Json({{"message", "Local model is not installed"}, {"fatal", true}, {"code", "not_found"}}));

  Invocation direct;
  direct.command = "transcribe_whisper_local";
  direct.body = Json{{"request", talk(false)}};
  auto reply = test::route_and_wait(*router, std::move(direct));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "Local model is not installed");
  EXPECT_EQ(error_kind_name(reply.error().kind), "not_found");
}

TEST_F(Jobs, StartsAreRefusedBeforeAnyWork) {
  test::write_file(home.home() / "outside.wav", "RIFF");
  fs::create_symlink(home.home() / "outside.wav", data / "link.wav");
  struct Case {
    std::string session;
    std::string job;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"s1", "a", "talk.wav", "Audio path must be absolute."},
      {"s1", "b", (home.home() / "outside.wav").string(), "Audio path is outside trovel project data."},
      {"s1", "c", (data / "link.wav").string(), "Audio path is outside trovel project data."},
      {"s1", "d", (data / "../../../../secret.wav").string(),
       "Invalid audio path: No such file or directory (os error 2)"},
      {"s2", "e", (data / "talk.wav").string(), "Frontend session is no longer active"},
      {"s1", "with space", (data / "talk.wav").string(), "Invalid native job identifier"},
  };
  for (const auto& command :
       {"start_prepare_transcription_audio", "start_whisper_transcription", "start_parakeet_transcription"}) {
    router->manage(std::make_shared<transcription::ParakeetService>(transcription::ParakeetServiceOptions{}));
    for (const auto& c : cases) {
      Invocation inv;
      inv.command = command;
      inv.body = Json{
          {"sessionId", c.session}, {"jobId", c.job}, {"request", {{"audioPath", c.path}, {"isolateVocals", true}}}};
      inv.webview = view;
      auto reply = test::route_and_wait(*router, std::move(inv));
      ASSERT_FALSE(reply) << command << " " << c.job;
      EXPECT_EQ(reply.error().text, c.error) << command;
      EXPECT_FALSE(registry->contains(c.job));
    }
  }
  EXPECT_TRUE(view->snapshot().empty());
  EXPECT_FALSE(fs::exists(data / "transcribe-audio-vocals.wav"));
}

TEST_F(Jobs, ACancelledJobEndsWithOneCancelledErrorAndItsIdComesFree) {
  struct Case {
    std::string command;
    bool isolate;  // cancelled while the vocals are isolated, else while the Whisper pass decodes
    std::vector<std::string> kinds;
  };
  const std::vector<std::string> isolating = {"progress:isolating_vocals:0.0", "progress:isolating_vocals:0.5",
                                              "error"};
  const std::vector<Case> cases = {
      {"start_prepare_transcription_audio", true, isolating},
      {"start_whisper_transcription", true, isolating},
      {"start_parakeet_transcription", true, isolating},
      {"start_whisper_transcription", false, {"error"}},
  };
  router->manage(std::make_shared<transcription::ParakeetService>(transcription::ParakeetServiceOptions{}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.isolate ? " isolating" : " decoding"));
    Gate reached, release;
    auto options = with_one_word_whisper([&] {
      reached.open();
      EXPECT_TRUE(release.wait());
    });
    options.isolate = [&](const fs::path&, const fs::path&, const transcription::RatioCallback& report,
                          const CancelFlag*) -> Result<std::string> {
      HX_TRY_STATUS(report(0.5));
      reached.open();
      EXPECT_TRUE(release.wait());
      HX_TRY_STATUS(report(0.9));
      return std::string("cpu");
    };
    set_transcription_job_options_for_testing(std::move(options));
    view = std::make_shared<View>();
    const std::string job = "tr-cancelled";
    ASSERT_TRUE(start(c.command, job, talk(c.isolate)));
    ASSERT_TRUE(reached.wait());
    if (c.isolate) { ASSERT_TRUE(view->wait_for(2)); }
    Invocation cancel;
    cancel.command = "cancel_trovel_native_job";
    cancel.body = Json{{"sessionId", "s1"}, {"jobId", job}};
    auto cancelled = test::route_and_wait(*router, std::move(cancel));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->text(), "true");
    // Still registered while its work runs; a second start is refused.
    EXPECT_TRUE(registry->contains(job));
    auto again = start(c.command, job, talk(false));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "Native job id is already active");
    release.open();
    ASSERT_TRUE(finished(job));
    EXPECT_EQ(view->kinds(), c.kinds);
    EXPECT_EQ(view->snapshot().back()["message"]["payload"],
              Json({{"message", "Transcription was cancelled"}, {"fatal", true}, {"code", "cancelled"}}));
  }

  set_transcription_job_options_for_testing({});
  view = std::make_shared<View>();
  ASSERT_TRUE(start("start_prepare_transcription_audio", "tr-cancelled", talk(false)));
  ASSERT_TRUE(finished("tr-cancelled"));
  EXPECT_EQ(view->kinds(), std::vector<std::string>{"result"});
}

// Whenever the cancel lands (before the work, during it, as the result goes
// out), the job sends exactly one final message, and nothing after it: the
// result, or the cancel's error.
TEST_F(Jobs, EveryJobEndsWithExactlyOneFinalMessageWheneverItIsCancelled) {
  set_transcription_job_options_for_testing(with_one_word_whisper());
  int results = 0, cancels = 0;
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    view = std::make_shared<View>();
    const std::string job = "tr-sweep-" + std::to_string(i);
    ASSERT_TRUE(start("start_whisper_transcription", job, talk(false)));
    // Spread over the job's short life: i × 20 µs after the start.
    const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(20 * i);
    while (std::chrono::steady_clock::now() < at) std::this_thread::yield();
    Invocation cancel;
    cancel.command = "cancel_trovel_native_job";
    cancel.body = Json{{"sessionId", "s1"}, {"jobId", job}};
    ASSERT_TRUE(test::route_and_wait(*router, std::move(cancel)));
    ASSERT_TRUE(finished(job));
    const auto kinds = view->kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(
        std::count_if(kinds.begin(), kinds.end(), [](const std::string& k) { return !k.starts_with("progress"); }), 1);
    if (kinds.back() == "result") {
      ++results;
    } else {
      ASSERT_EQ(kinds.back(), "error");
      EXPECT_EQ(view->snapshot().back()["message"]["payload"]["code"], Json("cancelled"));
      ++cancels;
    }
  }
  std::printf("%d jobs ended with their result, %d as cancelled\n", results, cancels);
}

TEST_F(Jobs, ErrorsAreForcedAndResultsAreNot) {
  CancelFlag flag;
  flag.cancel();
  auto context = video::new_native_job_context(view, "s1", "j", flag);
  auto result = dispatch_transcription_result(context, transcription::TranscriptionResult{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Native job was cancelled");
  EXPECT_FALSE(dispatch_transcription_progress(context, {"inferencing", 0, 1, 1.0, "cpu"}));
  EXPECT_TRUE(video::dispatch_native_job_error_value(context, transcription_job_error_value(Error("late"))));
  EXPECT_EQ(view->kinds(), std::vector<std::string>{"error"});
}

TEST_F(Jobs, WaitingForwardersHoldNoRuntimeThread) {
  const unsigned jobs = std::max(2u, std::thread::hardware_concurrency()) + 1;
  Gate release;
  std::atomic<unsigned> waiting{0};
  set_transcription_job_options_for_testing(
      {{},
       [&](const fs::path&, const fs::path&, const transcription::RatioCallback& report,
           const CancelFlag*) -> Result<std::string> {
         HX_TRY_STATUS(report(0.5));
         ++waiting;
         EXPECT_TRUE(release.wait());
         return std::string("cpu");
       }});
  std::vector<std::string> ids;
  for (unsigned i = 0; i < jobs; ++i) {
    fs::create_directories(data / std::to_string(i));
    test::write_silence(data / std::to_string(i) / "a.wav", 0.1);
    ids.push_back("job-" + std::to_string(i));
    ASSERT_TRUE(start("start_prepare_transcription_audio", ids.back(),
                      Json{{"audioPath", (data / std::to_string(i) / "a.wav").string()}, {"isolateVocals", true}}));
  }
  ASSERT_TRUE(until([&] { return waiting.load() == jobs; }));
  ASSERT_TRUE(view->wait_for(2 * jobs));
  // Every job's forwarder now waits for its next report; a task still runs.
  std::promise<void> ran;
  Runtime::global().spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  release.open();
  for (const auto& id : ids) ASSERT_TRUE(finished(id));
  EXPECT_EQ(view->snapshot().size(), 4 * jobs);
}

TEST(PrepareAudio, OnePreparationAtATimePerVocalsFile) {
  test::TempDir dir;
  const std::string audio = (dir / "a.wav").string();
  std::atomic<bool> first_released{false};
  std::atomic<int> overlaps{0};
  auto first = prepare_transcription_audio(audio, true, nullptr, nullptr,
                                           [](const fs::path&, const fs::path&, const transcription::RatioCallback&,
                                              const CancelFlag*) -> Result<std::string> { return std::string("cpu"); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, (dir / "transcribe-audio-vocals.wav").string());
  Gate second_reported;
  std::thread second([&] {
    auto r = prepare_transcription_audio(
        audio, true, nullptr,
        [&, once = true](transcription::TranscriptionProgress) mutable -> Status {
          // The first report comes before the isolation takes the file's lock.
          if (std::exchange(once, false)) second_reported.open();
          return ok();
        },
        [&](const fs::path&, const fs::path&, const transcription::RatioCallback&,
            const CancelFlag*) -> Result<std::string> {
          if (!first_released) ++overlaps;
          return std::string("cpu");
        });
    EXPECT_TRUE(r);
  });
  // The second waits for the first's hold (the engine has not opened the file yet).
  ASSERT_TRUE(second_reported.wait());
  first_released = true;
  first->hold.reset();
  second.join();
  EXPECT_EQ(overlaps, 0);
  struct Case {
    std::string audio, output;
  };
  for (const auto& c : std::vector<Case>{{"C/media/talk.wav", "C/media/transcribe-audio-vocals.wav"},
                                         {"talk.wav", "transcribe-audio-vocals.wav"},
                                         {"", "./transcribe-audio-vocals.wav"}})
    EXPECT_EQ(vocals_output_path(c.audio).string(), c.output) << c.audio;
  // Without isolation nothing is looked at, not even a set flag.
  CancelFlag set;
  set.cancel();
  int reports = 0;
  auto plain = prepare_transcription_audio("x.wav", false, &set, [&](transcription::TranscriptionProgress) -> Status {
    ++reports;
    return ok();
  });
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, "x.wav");
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace hx::commands
