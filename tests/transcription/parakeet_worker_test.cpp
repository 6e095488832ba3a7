/*
 * Tests the speech service without the speech library: a scripted recogniser replaces the real one
 * and records what it is asked to decode. A fixture builds the service over a folder of dummy
 * model files, runs WAV files written by the test through it, and hands back the result with the
 * progress messages sent on the way. The recognisers report into one engine object that belongs to
 * the fixture, so tests can check chunk sizes, loads, lifetimes and the worker thread. A last test
 * drives the separate fake recogniser, which is paced through a FIFO.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/wav_file.h"
#include "transcription/fake_recognizer.h"
#include "transcription/parakeet_worker.h"

namespace hx::transcription {
namespace {

// The UTF-8 bytes of U+2581, which SentencePiece vocabularies put at the start of a word; word_at
// puts it before its token.
const std::string B = "\xE2\x96\x81";

// Stands in for the speech library's recogniser: each decode is answered by
// the test's script, with the chunk index.
struct FakeEngine {
  // The default answers with an empty result, which counts as a successful decode; an empty
  // optional is a failure. Tests replace it before they start a run.
  std::function<std::optional<OfflineRecognizerResult>(std::size_t chunk, std::int32_t rate, std::size_t samples)>
      decode = [](std::size_t, std::int32_t, std::size_t) { return OfflineRecognizerResult{}; };
  // Guards the fields below against the worker thread; `decode` is called without it. Tests read
  // the fields unlocked once their runs have returned.
  std::mutex mutex;
  // One entry of rate and sample count per decode. The list is not cleared between runs, so the
  // chunk index goes on counting: after a run of one chunk, the next run starts at index 1.
  std::vector<std::pair<std::int32_t, std::size_t>> calls;
  std::vector<std::string> created;  // providers asked for and granted
  // Recognisers that exist now, and the most that ever existed at once; the second shows whether
  // two models were loaded together.
  int live = 0;
  int max_live = 0;
  std::string thread_name;
  std::size_t stack_size = 0;
};

// Counts itself in the engine for as long as it lives, which stands for a loaded model. It holds
// only a reference, so the engine has to outlive it.
class FakeRecognizer final : public SpeechRecognizer {
 public:
  FakeRecognizer(FakeEngine& engine, std::string provider) : engine_(engine), provider_(std::move(provider)) {
    std::lock_guard lock(engine_.mutex);
    engine_.max_live = std::max(engine_.max_live, ++engine_.live);
  }
  ~FakeRecognizer() override {
    std::lock_guard lock(engine_.mutex);
    --engine_.live;
  }
  const std::string& provider() const override { return provider_; }
  std::optional<OfflineRecognizerResult> decode(std::int32_t rate, std::span<const float> samples) override {
    std::size_t index;
    {
      std::lock_guard lock(engine_.mutex);
      // Taken before the entry is added, so the first decode has index 0.
      index = engine_.calls.size();
      engine_.calls.emplace_back(rate, samples.size());
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      engine_.thread_name = name;
      pthread_attr_t attr;
      // Reads the attributes of the running thread, so the stack size is the one the worker really
      // got. They are filled in by the call and have to be destroyed afterwards.
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &engine_.stack_size);
        pthread_attr_destroy(&attr);
      }
    }
    // Runs after the lock is released. A script that blocks would otherwise hold up the
    // constructor of a second recogniser, and an overlap of two could not show in max_live.
    return engine_.decode(index, rate, samples.size());
  }

 private:
  FakeEngine& engine_;
  std::string provider_;
};

// The service is declared last and so released first, while the engine and the folder its
// recognisers depend on still exist.
struct Fixture {
  test::TempDir dir;
  FakeEngine engine;
  std::shared_ptr<ParakeetService> service;

  explicit Fixture(std::chrono::milliseconds timeout = std::chrono::seconds(30), bool model = true) {
    std::filesystem::create_directories(dir / "model");
    // One byte each is enough, since the fake recogniser never opens them; the service only has to
    // find them there.
    if (model)
      for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
        std::ofstream(dir / "model" / f) << "x";
    ParakeetServiceOptions o;
    const auto model_dir = dir / "model";
    o.resolve_model_dir = [model_dir]() -> Result<std::filesystem::path> { return model_dir; };
    // Like the library on this platform: DirectML is refused, the CPU loads.
    o.create_recognizer = [this](const std::filesystem::path&, const std::string& provider,
                                 std::uint32_t) -> TResult<std::unique_ptr<SpeechRecognizer>> {
      if (provider == "directml")
        return tfail(TranscriptionError::model_load("Failed to create OfflineRecognizer (provider=directml)"));
      {
        std::lock_guard lock(engine.mutex);
        engine.created.push_back(provider);
      }
      return std::unique_ptr<SpeechRecognizer>(std::make_unique<FakeRecognizer>(engine, provider));
    };
    o.reply_timeout = timeout;
    o.num_threads = 2;
    service = std::make_shared<ParakeetService>(std::move(o));
  }

  struct Run {
    TResult<TranscriptionResult> result;
    std::vector<TranscriptionProgress> progress;
  };
  // Transcribes one file and gathers its progress. With `close_progress` the receiver is closed
  // before the service starts, so no message can be delivered.
  Run run(const std::filesystem::path& wav, const CancelFlag& cancel = CancelFlag(), bool close_progress = false) {
    auto channel = make_progress_channel();
    if (close_progress) channel->close();
    auto result = service->transcribe(wav.string(), cancel, channel);
    // Collected after transcribe has returned, so the first empty receive means the end and the
    // order is that of sending.
    std::vector<TranscriptionProgress> progress;
    while (auto p = channel->try_recv()) progress.push_back(*p);
    return {std::move(result), std::move(progress)};
  }
};

// A result of one word lasting 0.5 s. `start` counts from the beginning of the chunk, not of the
// file.
OfflineRecognizerResult word_at(const std::string& text, float start) {
  return {text, {B + text}, std::vector<float>{start}, std::vector<float>{0.5f}, ""};
}

TEST(ParakeetWorker, ChunksOfThirtySecondsWithProgressInOrder) {
  test::LogCapture log;
  Fixture f;
  f.engine.decode = [](std::size_t i, std::int32_t, std::size_t) {
    return std::optional(word_at("w" + std::to_string(i) + ".", 1.0f));
  };
  // 65 s at 16 kHz are 1,040,000 samples: two chunks of 480,000 and a rest of 80,000.
  test::write_silence(f.dir / "a.wav", 65.0);
  auto run = f.run(f.dir / "a.wav");
  ASSERT_TRUE(run.result) << run.result.error().display();
  const auto& r = *run.result;

  // The provider is unknown until loading ends. Each chunk reports its index from 0 and the share
  // done including itself, so chunk 0 of 3 gives 1/3.
  const std::vector<TranscriptionProgress> expected = {
      {"loading", 0, 0, 0.0, std::nullopt},    {"loading", 0, 0, 1.0, "cpu"},
      {"inferencing", 0, 3, 1.0 / 3.0, "cpu"}, {"inferencing", 1, 3, 2.0 / 3.0, "cpu"},
      {"inferencing", 2, 3, 1.0, "cpu"},       {"releasing", 0, 0, 0.0, "cpu"},
      {"releasing", 0, 0, 1.0, "cpu"},
  };
  EXPECT_EQ(run.progress, expected);
  EXPECT_EQ(f.engine.calls,
            (std::vector<std::pair<std::int32_t, std::size_t>>{{16000, 480000}, {16000, 480000}, {16000, 80000}}));
  EXPECT_EQ(r.text, "w0. w1. w2.");
  EXPECT_EQ(r.duration_ms, 65000u);
  EXPECT_EQ(r.engine, "parakeet_local");
  EXPECT_EQ(r.provider, "cpu");
  ASSERT_EQ(r.words.size(), 3u);
  // The chunk's offset is added to the word's own time: 30 + 1 = 31 s here, 60 + 1 = 61 s for the
  // next.
  EXPECT_DOUBLE_EQ(r.words[1].start_time, 31.0);
  EXPECT_DOUBLE_EQ(r.words[2].start_time, 61.0);
  ASSERT_EQ(r.segments.size(), 3u);
  EXPECT_EQ(r.segments[2].id, "seg-2");

  // Linux thread names hold at most 15 characters, which this one uses up.
  EXPECT_EQ(f.engine.thread_name, "parakeet-worker");
  EXPECT_EQ(f.engine.stack_size, 2u * 1024 * 1024);
  // The model is let go after the run, but the provider it ran on is still remembered.
  EXPECT_FALSE(f.service->loaded());
  EXPECT_EQ(f.service->worker_provider(), "cpu");
  // The fixture supplies the text from "Failed to create" on; the words before it come from the
  // code under test.
  EXPECT_TRUE(
      log.contains("Parakeet DirectML load failed (Failed to load model: Failed to create OfflineRecognizer "
                   "(provider=directml)); falling back to CPU."));
  EXPECT_TRUE(log.contains("Parakeet: provider=cpu audio_seconds=65.00 chunks=3"));
}

TEST(ParakeetWorker, StereoAndOtherRatesKeepTheirFramesAndRate) {
  Fixture f;
  test::write_wav_int(f.dir / "s.wav", {.channels = 2, .sample_rate = 44100},
                      std::vector<std::int32_t>(2 * 44100 * 31, 0));
  auto run = f.run(f.dir / "s.wav");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->duration_ms, 31000u);
  // Lengths are counted in frames, not in interleaved values: 2,734,200 values make 1,367,100
  // frames, split into 30 s and 1 s. The file's rate is passed on without resampling.
  EXPECT_EQ(f.engine.calls, (std::vector<std::pair<std::int32_t, std::size_t>>{{44100, 44100 * 30}, {44100, 44100}}));
}

// A file without a complete frame (no samples, or more channels than
// samples) and rates no audio file carries end the transcription with the
// sentence every speech path gives them; nothing is decoded.
TEST(ParakeetWorker, HeadersNoRecordingCarriesDecodeNothing) {
  auto cases = test::hostile_wavs();
  // Adds the mono form; the shared list has an empty data chunk only in stereo.
  cases.push_back({"0 seconds of mono", {.channels = 1, .sample_rate = 16000}, 0, false});
  for (const auto& w : cases) {
    SCOPED_TRACE(w.what);
    Fixture f;
    test::write_hostile_wav(f.dir / "e.wav", w);
    const auto started = std::chrono::steady_clock::now();
    auto run = f.run(f.dir / "e.wav");
    // Covers the whole run, so work that grows with an absurd rate or channel count in the header
    // would show here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().display(), w.rate_refused
                                                ? "Inference error: Invalid audio: Audio has an invalid sample rate"
                                                : "Inference error: Invalid audio: WAV file contains no audio samples");
    EXPECT_EQ(run.result.error().to_error().kind, ErrorKind::invalid_input);
    EXPECT_TRUE(f.engine.calls.empty());
    // The seven messages of a run of three chunks less its three for inference.
    EXPECT_EQ(run.progress.size(), 4u);  // loading and releasing only
  }
}

TEST(ParakeetWorker, BlankChunkTextsGiveWayToTheWords) {
  Fixture f;
  f.engine.decode = [](std::size_t i, std::int32_t, std::size_t) {
    auto r = word_at(i == 0 ? "one" : "two", 2.0f);
    r.text = " \t";  // blank: no chunk text, but the words count
    return std::optional(r);
  };
  // Two chunks, of 30 s and 1 s, so the second word starts at 30 + 2 = 32 s.
  test::write_silence(f.dir / "a.wav", 31.0);
  auto run = f.run(f.dir / "a.wav");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->text, "one two");
  ASSERT_EQ(run.result->segments.size(), 2u);  // 2.5 s to 32 s is a pause
  EXPECT_EQ(run.result->segments[1].text, "two");
}

TEST(ParakeetWorker, FailuresReachTheCallerAsTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;  // writes f.dir / "a.wav" as it needs
    std::string error;
    ErrorKind kind;  // what the page is told the failure was
    // One message means the run ended while loading; four mean that loading and releasing both
    // finished and no chunk was reported.
    std::size_t progress_messages;
  };
  const std::vector<Case> cases = {
      {"model files missing", [](Fixture& f) { std::filesystem::remove(f.dir / "model" / "joiner.int8.onnx"); },
       "Local model is not installed", ErrorKind::not_found, 1},
      {"no such file", [](Fixture&) {},
       "Inference error: Invalid audio: Failed to read audio: No such file or directory", ErrorKind::invalid_input, 4},
      {"sample rate 0",
       [](Fixture& f) {
         test::write_wav_int(f.dir / "a.wav", {.sample_rate = 0}, {1, 2});
       },
       "Inference error: Invalid audio: Audio has an invalid sample rate", ErrorKind::invalid_input, 4},
      {"sample rate beyond 32 bits signed",
       [](Fixture& f) {
         // This is 2,147,483,648, one more than a signed 32-bit integer holds; the largest value
         // that fits is among the hostile headers.
         test::write_wav_int(f.dir / "a.wav", {.sample_rate = 0x80000000u}, {1, 2});
       },
       "Inference error: Invalid audio: Audio has an invalid sample rate", ErrorKind::invalid_input, 4},
      {"no channels",
       [](Fixture& f) {
         // The header then declares frames of 0 bytes, from which no frame count can be derived.
         test::write_wav_int(f.dir / "a.wav", {.channels = 0}, {1, 2});
       },
       "Inference error: Invalid audio: Audio has no channels", ErrorKind::invalid_input, 4},
      {"no result",
       [](Fixture& f) {
         test::write_silence(f.dir / "a.wav", 1.0);
         f.engine.decode = [](std::size_t, std::int32_t, std::size_t) {
           // No result at all, unlike a result with empty text. The chunk sends no progress
           // either, since its message follows a successful decode.
           return std::optional<OfflineRecognizerResult>();
         };
       },
       "Inference error: Inference error: Model returned no result", ErrorKind::internal, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    auto run = f.run(f.dir / "a.wav");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().display(), c.error);
    EXPECT_EQ(run.result.error().to_error().kind, c.kind);
    EXPECT_EQ(run.result.error().to_error().text, c.error);
    EXPECT_EQ(run.progress.size(), c.progress_messages);
    // A failed run must leave no model loaded, just like a successful one.
    EXPECT_FALSE(f.service->loaded());
  }
}

TEST(ParakeetWorker, CancelBeforeTheFirstChunkDecodesNothing) {
  Fixture f;
  test::write_silence(f.dir / "a.wav", 1.0);
  CancelFlag cancel;
  // Set before the run starts, so the flag has to be looked at ahead of the first decode, not just
  // between chunks.
  cancel.cancel();
  auto run = f.run(f.dir / "a.wav", cancel);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().display(), "Inference error: Transcription was cancelled");
  EXPECT_EQ(run.result.error().to_error().kind, ErrorKind::cancelled);
  EXPECT_TRUE(f.engine.calls.empty());
}

TEST(ParakeetWorker, AClosedProgressReceiverFailsAtTheFirstChunk) {
  Fixture f;
  test::write_silence(f.dir / "a.wav", 1.0);
  auto run = f.run(f.dir / "a.wav", CancelFlag(), /*close_progress=*/true);
  ASSERT_FALSE(run.result);
  // The doubled prefix belongs to the exact text compared.
  EXPECT_EQ(run.result.error().display(), "Inference error: Inference error: Progress channel closed");
}

TEST(ParakeetWorker, ATimeOutStopsTheWorkerBeforeItsNextChunk) {
  Fixture f(std::chrono::milliseconds(100));
  // Three chunks, so there is a next one for the worker to skip.
  test::write_silence(f.dir / "a.wav", 65.0);
  CancelFlag cancel;
  // A slow recogniser: the first chunk's decode outlasts the deadline.
  f.engine.decode = [](std::size_t, std::int32_t, std::size_t) {
    // Nobody else knows this condition variable, so the wait simply takes up 400 ms, four times
    // the deadline of 100 ms.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(400));
    return std::optional(OfflineRecognizerResult{});
  };
  const auto started = std::chrono::steady_clock::now();
  auto run = f.run(f.dir / "a.wav", cancel);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().display(), "Inference error: Transcription timed out");
  // The request's own flag stopped the worker; the caller's (a job's, whose
  // setting would silence the job) is untouched.
  EXPECT_FALSE(cancel.is_cancelled());
  EXPECT_EQ(f.engine.calls.size(), 1u);
  // The caller also waits for the running decode and the release, as the progress read right after
  // its return shows; about 400 ms are expected.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // The chunk that finished after the deadline reports nothing: releasing is last.
  ASSERT_GE(run.progress.size(), 2u);
  EXPECT_EQ(run.progress[run.progress.size() - 2], (TranscriptionProgress{"releasing", 0, 0, 0.0, "cpu"}));
  EXPECT_EQ(run.progress.back(), (TranscriptionProgress{"releasing", 0, 0, 1.0, "cpu"}));
}

TEST(ParakeetWorker, AWorkerThatFailsAbnormallyIsReportedAndLogged) {
  test::LogCapture log;
  Fixture f;
  test::write_silence(f.dir / "a.wav", 1.0);
  f.engine.decode = [](std::size_t, std::int32_t, std::size_t) -> std::optional<OfflineRecognizerResult> {
    throw std::runtime_error("recogniser failed");
  };
  CancelFlag cancel;
  auto run = f.run(f.dir / "a.wav", cancel);
  ASSERT_FALSE(run.result);
  // The caller gets the same sentence as for a missed deadline; the log line checked below is what
  // tells the two apart.
  EXPECT_EQ(run.result.error().display(), "Inference error: Transcription timed out");
  EXPECT_FALSE(cancel.is_cancelled());
  EXPECT_TRUE(log.contains("Parakeet worker stopped after a panic"));
  // The recogniser must be destroyed even though its decode threw.
  EXPECT_EQ(f.engine.live, 0);
}

TEST(ParakeetWorker, ASecondTranscriptionWaitsForTheFirst) {
  Fixture f;
  test::write_silence(f.dir / "a.wav", 1.0);
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by `m`. They live on this stack, so the two threads that use them are
  // joined before the test ends.
  bool first_decoding = false, release = false;
  f.engine.decode = [&](std::size_t i, std::int32_t, std::size_t) {
    std::unique_lock lock(m);
    // Only the very first decode blocks. The index runs on across both runs, so the second run's
    // chunk has index 1 and passes straight through.
    if (i == 0) {
      first_decoding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return std::optional(OfflineRecognizerResult{});
  };
  std::thread first([&] { EXPECT_TRUE(f.run(f.dir / "a.wav").result); });
  {
    // The second thread starts only once the first run is inside its decode, which settles which
    // of them holds the service.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return first_decoding; });
  }
  std::thread second([&] { EXPECT_TRUE(f.run(f.dir / "a.wav").result); });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(f.engine.created, (std::vector<std::string>{"cpu", "cpu"}));  // loaded again for the second
  // The second model was loaded only after the first had been destroyed.
  EXPECT_EQ(f.engine.max_live, 1);
}

TEST(ParakeetWorker, ResetWithoutAWorkerOnlyClearsLoaded) {
  Fixture f;
  f.service->reset_worker();
  EXPECT_FALSE(f.service->loaded());
  // Empty until a model has been loaded for the first time.
  EXPECT_FALSE(f.service->worker_provider());
  ASSERT_TRUE(f.service->ensure_worker());
  EXPECT_TRUE(f.service->loaded());
  ASSERT_TRUE(f.service->ensure_worker());  // a running worker is kept
  EXPECT_EQ(f.engine.created.size(), 1u);
  f.service->reset_worker();
  EXPECT_FALSE(f.service->loaded());
  // A reset drops the worker but not the memory of its provider, the same state a finished run
  // leaves.
  EXPECT_EQ(f.service->worker_provider(), "cpu");
}

}  // namespace
}  // namespace hx::transcription

namespace hx::transcription {
namespace {

TEST(FakeRecognizer, OneWordPerLoudHalfSecondAndOneGateBytePerChunk) {
  test::TempDir dir;
  for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
    std::ofstream(dir / f) << "x";
  // 1 s of tone, 1 s of silence, 0.5 s of tone.
  std::vector<std::int32_t> samples;
  // 40,000 samples are 2.5 s at 16 kHz, or five half seconds of 8,000 samples: 0, 1 and 4 are
  // loud, 2 and 3 silent. Words are named after their half second, hence word4 at 2.0 s.
  for (int i = 0; i < 40000; ++i) {
    const bool loud = i < 16000 || i >= 32000;
    samples.push_back(loud ? static_cast<std::int32_t>(8000 * std::sin(i * 0.1)) : 0);
  }
  test::write_wav_int(dir / "a.wav", {}, samples);
  const auto gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Opened for both directions, a FIFO on Linux does not wait for another end, and the byte
  // written next stays in it until the recogniser reads it. Non-blocking mode is for the read at
  // the end.
  const int writer = ::open(gate.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // Has to be there before transcribe is called, because this thread is then busy until the run is
  // over.
  ASSERT_EQ(::write(writer, "x", 1), 1);

  ParakeetServiceOptions o;
  o.resolve_model_dir = [d = dir.path()]() -> Result<std::filesystem::path> { return d; };
  o.create_recognizer = fake_recognizer_factory(gate);
  ParakeetService service(std::move(o));
  // Runs without a progress channel, which the service has to accept.
  auto r = service.transcribe((dir / "a.wav").string(), CancelFlag(), nullptr);
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::pair<std::string, double>> words;
  for (const auto& w : r->words) words.emplace_back(w.text, w.start_time);
  EXPECT_EQ(words, (std::vector<std::pair<std::string, double>>{{"word0", 0.0}, {"word1", 0.5}, {"word4", 2.0}}));
  EXPECT_EQ(r->provider, "cpu");
  // The one chunk took the one byte.
  char byte;
  // An empty FIFO that still has a writer, here this very descriptor, fails with EAGAIN; a
  // leftover byte would make the read return 1.
  EXPECT_EQ(::read(writer, &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(writer);
}

}  // namespace
}  // namespace hx::transcription
