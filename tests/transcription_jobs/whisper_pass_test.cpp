/*
 * Runs run_whisper_pass on made-up audio and compares its windows, progress, transcript and error
 * texts with expected values. A Pass holds a temporary model folder and WAV file, and its
 * options() routes the wave reading and decoder creation of the pass back into that same object.
 * The decoders share one Script, which hands out the answers and counts the decodes, so the tests
 * can read afterwards what the pass asked for. The tests of real file reading clear read_wave, so
 * the bytes on disk matter there, while the decoder stays scripted. Anything a test changes in a
 * Pass has to be set before the run.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "support/swapping_name.h"
#include "support/test_support.h"
#include "support/wav_file.h"
#include "transcription/whisper_pass.h"

namespace hx::transcription {
namespace {

namespace fs = std::filesystem;

// A scripted recogniser: the answer of window i is script[i]; every
// creation is recorded with its provider and language.
struct Script {
  // An empty optional stands for a recogniser that gave no result, which ends the pass; a result
  // with empty text does not.
  std::vector<std::optional<OfflineRecognizerResult>> windows;
  std::vector<std::string> created;  // "provider/language"
  // Called with the window's index before its answer is looked up, so a test can cancel or throw
  // in the middle of a decode.
  std::function<void(std::size_t)> on_decode;
  std::size_t decoded = 0;
};

// Keeps only a reference to the Script, so the Script must outlive it. The window count lives
// there too: when the pass replaces its decoder, the new one carries on with the next answer
// instead of starting again at window 0.
class ScriptedDecoder final : public WhisperDecoder {
 public:
  explicit ScriptedDecoder(Script& s) : s_(s) {}
  std::optional<OfflineRecognizerResult> decode(std::int32_t, std::span<const float>) override {
    const std::size_t i = s_.decoded++;
    if (s_.on_decode) s_.on_decode(i);
    // Windows past the end of the script get an empty result, not a missing one, so tests that
    // script nothing still run through.
    return i < s_.windows.size() ? s_.windows[i] : OfflineRecognizerResult{};
  }
  const std::string& provider() const override { return provider_; }

 private:
  Script& s_;
  // Reported whatever provider was asked for. This is how the tests see that a second decoder is
  // created with the provider the first one reports ("cpu") and not with the one first requested
  // ("directml").
  std::string provider_ = "cpu";
};

OfflineRecognizerResult said(std::string text, std::string lang = "") {
  OfflineRecognizerResult r;
  r.text = std::move(text);
  r.lang = std::move(lang);
  return r;
}

// The lambdas from options() capture this object's address, so it must stay in place and alive for
// as long as those options are used.
struct Pass {
  test::TempDir dir;
  Script script;
  double seconds = 15;
  std::int32_t rate = 16000;
  std::vector<TranscriptionProgress> reports;

  Pass() {
    fs::create_directories(dir / "model");
    // One letter per file is enough: the scripted decoder never opens them, but the pass refuses
    // to start when one is absent.
    for (const char* f : {"config.json", "encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"})
      std::ofstream(dir / "model" / f) << "x";
    // Has to exist although read_wave ignores its content, since the pass checks for the file
    // itself.
    std::ofstream(dir / "a.wav") << "RIFF";
  }
  WhisperPassOptions options() {
    WhisperPassOptions o;
    o.model_dir = [this]() -> Result<fs::path> { return dir / "model"; };
    o.read_wave = [this](const std::string&) -> std::optional<WhisperWave> {
      // With rate 0 the max still yields samples (15 s give 15), so the pass fails on the rate and
      // not on empty audio.
      return WhisperWave{std::vector<float>(static_cast<std::size_t>(seconds * std::max(rate, 1)), 0.0f), rate};
    };
    o.create_decoder = [this](const WhisperModelPaths&, const std::string& provider,
                              const std::optional<std::string>& language) -> Result<std::unique_ptr<WhisperDecoder>> {
      // A "-" marks a decoder created without a language, leaving the detection to the recogniser.
      script.created.push_back(provider + "/" + language.value_or("-"));
      return std::unique_ptr<WhisperDecoder>(std::make_unique<ScriptedDecoder>(script));
    };
    return o;
  }
  Result<TranscriptionResult> run(std::optional<std::string> language = std::nullopt,
                                  const CancelFlag* cancel = nullptr) {
    return run_whisper_pass((dir / "a.wav").string(), language, options(), cancel, [this](TranscriptionProgress p) {
      reports.push_back(std::move(p));
      return ok();
    });
  }
};

std::vector<std::string> texts(const TranscriptionResult& r) {
  std::vector<std::string> out;
  for (const auto& w : r.words) out.push_back(w.text);
  return out;
}

TEST(WhisperPass, WindowsProgressAndTheLanguageLock) {
  struct Case {
    double seconds;
    std::vector<std::string> langs;  // detected per window
    std::optional<std::string> requested;
    std::size_t windows;
    std::vector<std::string> created;
  };
  // Windows are 15 s long and start every 12 s: 27 s need two (0 and 12), 40 s need four (0, 12,
  // 24, 36). Without a requested language, the first one detected from the second window on is
  // locked, and a new decoder is created for the windows left. So de, en, fr, fr locks en, and two
  // empty answers followed by it lock it. At 27 s no window is left, so no second decoder appears.
  // "auto" and blanks count as no request, while " en" is passed on with its space.
  const std::vector<Case> cases = {
      {15, {"de"}, std::nullopt, 1, {"directml/-"}},
      {27, {"de", "en"}, std::nullopt, 2, {"directml/-"}},
      {40, {"de", "en", "fr", "fr"}, std::nullopt, 4, {"directml/-", "cpu/en"}},
      {40, {"", "", "it", "en"}, std::nullopt, 4, {"directml/-", "cpu/it"}},
      {40, {"de", "en", "fr", "fr"}, "auto", 4, {"directml/-", "cpu/en"}},
      {40, {"de", "en", "fr", "fr"}, " en", 4, {"directml/ en"}},
      {40, {"de", "de", "fr", "fr"}, "  ", 4, {"directml/-", "cpu/de"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    Pass p;
    p.seconds = c.seconds;
    for (const auto& l : c.langs) p.script.windows.push_back(said("word", l));
    auto r = p.run(c.requested);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(p.script.decoded, c.windows);
    EXPECT_EQ(p.script.created, c.created);
    // Stops here on a wrong count, because the loop below indexes the reports.
    ASSERT_EQ(p.reports.size(), c.windows);
    for (std::size_t i = 0; i < c.windows; ++i) {
      EXPECT_EQ(p.reports[i].phase, "inferencing");
      EXPECT_EQ(p.reports[i].chunk_index, i);
      EXPECT_EQ(p.reports[i].chunk_count, c.windows);
      EXPECT_DOUBLE_EQ(p.reports[i].ratio, double(i + 1) / c.windows);
    }
    EXPECT_EQ(r->engine, "whisper_local");
    EXPECT_EQ(r->duration_ms, static_cast<std::uint64_t>(c.seconds * 1000));
  }
}

TEST(WhisperPass, SeamDuplicatesAndNoiseLeaveTheTranscript) {
  Pass p;
  p.seconds = 27;
  // Five words of 3 s each per window: "seam" ends window 0 (12–15 s) and
  // opens window 1, which starts at 12 s.
  p.script.windows = {said("one two three four seam", "en"), said("seam [Music] (inaudible) musical *sighs*", "en")};
  auto r = p.run();
  ASSERT_TRUE(r) << r.error().text;
  // The second "seam" covers the same 12–15 s as the first and is dropped. "musical" and "*sighs*"
  // stay, as neither is a noise annotation.
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"one", "two", "three", "four", "seam", "musical", "*sighs*"}));
  EXPECT_EQ(r->text, "one two three four seam musical *sighs*");
  ASSERT_FALSE(r->segments.empty());
  EXPECT_EQ(r->segments.front().id, "seg-0");
}

TEST(WhisperPass, NoiseAnnotations) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Music]", true},
      {"( applause )", true},
      {"[BLANK_AUDIO]", true},
      {"(inaudible)", true},
      {"*music playing*", true},
      {"*Planetro*", true},
      {"[music and music]", true},
      {"[laughing]", false},
      {"*sighs*", false},
      {"**", false},
      {"musical", false},
      {"Music", false},
      {"", false},
      {"   ", false},
  };
  // Neither the delimiters nor the word is enough alone: "[laughing]" and "Music" are both kept as
  // speech, while "[Music]" is noise.
  for (const auto& [text, noise] : cases) EXPECT_EQ(is_non_speech_text(text), noise) << text;
}

TEST(WhisperPass, FailuresEndThePass) {
  struct Case {
    std::string name;
    std::function<void(Pass&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no model", [](Pass& p) { fs::remove(p.dir / "model/tokens.txt"); }, "Local model is not installed"},
      {"no audio", [](Pass& p) { fs::remove(p.dir / "a.wav"); }, "Invalid audio: WAV file does not exist"},
      {"rate 0", [](Pass& p) { p.rate = 0; }, "Invalid audio: Invalid sample rate"},
      {"no samples", [](Pass& p) { p.seconds = 0; }, "Invalid audio: WAV file contains no audio samples"},
      {"no result",
       [](Pass& p) {
         p.seconds = 60;
         // 60 s make five windows, starting at 0, 12, 24, 36 and 48 s. The missing answer has
         // index 2, and the error text counts from one, hence 3/5.
         p.script.windows = {said("a"), said("b"), std::nullopt, said("d"), said("e")};
       },
       "Whisper model returned no result for chunk 3/5"},
      {"abort",
       [](Pass& p) {
         // The exception must come back as an error value; its own text, "boom", is not part of
         // the message.
         p.script.on_decode = [](std::size_t i) {
           if (i == 0) throw std::runtime_error("boom");
         };
       },
       "Panic during Whisper decode for chunk 1/1: the recogniser aborted the decoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pass p;
    c.setup(p);
    auto r = p.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

// On Linux ru_maxrss is in KiB and is a high-water mark for the whole process that never falls, so
// the difference of two readings is how far the peak rose in between.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(WhisperPass, AFileDeclaringMoreDataThanItHoldsIsRefusedBeforeTheLibraryReadsIt) {
  // The speech library's reader: a one-second file passes; files of a few
  // dozen bytes whose data chunk declares 2 GiB or 4 GiB are refused at once,
  // without that memory taken first (or, for 4 GiB, the program ended).
  // The file with two fmt chunks (16-bit PCM, then 64-bit float) declares
  // 2 GiB in 16 KiB: our reader refuses it, so the library never sees it.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {{"complete", 0},
                                                                    {"2 GiB declared", 0x7FFFFFF0u},
                                                                    {"4 GiB declared", 0xFFFFFFF0u},
                                                                    {"two fmt chunks, 2 GiB declared", 1}};
  // Here 0 and 1 select a prepared file; other values are written into the header as the data
  // size, followed by just 16 bytes of data.
  for (const auto& [name, declared] : cases) {
    SCOPED_TRACE(name);
    Pass p;
    if (declared == 0) {
      test::write_silence(p.dir / "a.wav", 1.0);
    } else if (declared == 1) {
      test::write_two_format_wav(p.dir / "a.wav");
    } else {
      std::ofstream(p.dir / "a.wav", std::ios::binary)
          << test::wav_header({.channels = 1, .sample_rate = 16000}, declared) << std::string(16, '\x01');
    }
    auto options = p.options();
    // Without this function the pass reads the file with its real reader.
    options.read_wave = nullptr;
    const auto started = std::chrono::steady_clock::now();
    const long peak_before = peak_rss_kib();
    auto r = run_whisper_pass((p.dir / "a.wav").string(), std::nullopt, options, nullptr, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // The limit is 64 MiB, far below the smallest size declared by the refused files.
    EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024) << "KiB of peak memory taken";
    if (declared == 0) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->duration_ms, 1000u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "Invalid audio: Failed to read WAV audio file");
    }
  }
}

// Rates no audio file carries and files without a complete frame end the
// pass with the pass's own sentences, from our reader's look at the header,
// before the library reads (and sizes) anything.
TEST(WhisperPass, HeadersNoRecordingCarriesAreRefusedBeforeTheLibraryReadsThem) {
  for (const auto& w : test::hostile_wavs()) {
    SCOPED_TRACE(w.what);
    Pass p;
    test::write_hostile_wav(p.dir / "a.wav", w);
    auto options = p.options();
    options.read_wave = nullptr;
    const auto started = std::chrono::steady_clock::now();
    auto r = run_whisper_pass((p.dir / "a.wav").string(), std::nullopt, options, nullptr, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, w.rate_refused ? "Invalid audio: Invalid sample rate"
                                             : "Invalid audio: WAV file contains no audio samples");
    // The refusal comes before a decoder is created, so a bad file does not cost a model load.
    EXPECT_TRUE(p.script.created.empty());
  }
}

// The speech library reads the file the pass opened, by its descriptor: a
// FIFO in the file's place, or a name that keeps turning into one and back,
// is answered at once (a waiting read is let go after a second by opening
// the FIFO's other end, so a failure shows instead of hanging the run).
TEST(WhisperPass, TheLibraryReadsTheOpenedFileNeverAFifoInItsPlace) {
  Pass p;
  test::write_silence(p.dir / "a.wav", 1.0);
  auto options = p.options();
  options.read_wave = nullptr;
  const std::string refused = "Invalid audio: Failed to read WAV audio file";

  const fs::path fifo = p.dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Starts as a failure with its own text, so a call that never ran cannot pass for the expected
  // refusal.
  Result<TranscriptionResult> plain = fail(std::string("not run"));
  EXPECT_TRUE(test::answers_before(fifo, std::chrono::seconds(2), [&] {
    plain = run_whisper_pass(fifo.string(), std::nullopt, options, nullptr, nullptr);
  })) << "the read waited on the FIFO";
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text, refused);

  test::SwappingName swapping(p.dir / "a.wav");
  ASSERT_TRUE(swapping.started());
  int served = 0;
  std::vector<std::string> wrong;
  // Rounds go on until one read was served: a row of fast refusals can fall
  // while the swapping thread waits for the processor.
  bool at_once = true;
  for (int round = 0; round < 10 && at_once && served == 0; ++round)
    at_once = swapping.answers_at_once(100, [&] {
      auto r = run_whisper_pass((p.dir / "a.wav").string(), std::nullopt, options, nullptr, nullptr);
      // A read may end in two ways, with the full one-second file or with the refusal; any other
      // duration or text is collected as wrong.
      if (r && r->duration_ms == 1000u)
        ++served;
      else if (r || r.error().text != refused)
        wrong.push_back(r ? std::to_string(r->duration_ms) : r.error().text);
    });
  swapping.stop();
  EXPECT_TRUE(at_once) << "a read waited on the FIFO";
  // The message is evaluated only when the check fails, so front() is not reached on an empty
  // vector.
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_GT(served, 0);
}

TEST(WhisperPass, CancellationDuringAWindowStopsBeforeTheNext) {
  Pass p;
  p.seconds = 40;
  CancelFlag cancel;
  p.script.on_decode = [&](std::size_t i) {
    // Raised while the second window is being decoded. That window is still finished and reported,
    // giving two decodes and a ratio of 2/4, and the third is never started.
    if (i == 1) cancel.cancel();
  };
  auto r = p.run(std::nullopt, &cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Transcription was cancelled");
  EXPECT_EQ(p.script.decoded, 2u);
  ASSERT_EQ(p.reports.size(), 2u);
  EXPECT_EQ(p.reports[1].chunk_index, 1u);
  EXPECT_DOUBLE_EQ(p.reports[1].ratio, 0.5);
}

}  // namespace
}  // namespace hx::transcription
