#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <numbers>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mdx_models.h"
#include "support/swapping_name.h"
#include "support/test_support.h"
#include "support/wav_file.h"
#include "transcription/audio_decode.h"
#include "transcription/vocals_isolate.h"
#include "transcription/wav_pcm.h"

namespace hx::transcription {
namespace {

namespace fs = std::filesystem;

std::vector<float> sine(std::size_t n, double hz, double rate, float amp = 0.5f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return x;
}

std::vector<float> read_all(const fs::path& p, WavFormat* layout = nullptr) {
  auto r = WavReader::open(p);
  EXPECT_TRUE(r) << p;
  if (!r) return {};
  if (layout) *layout = r->format();
  std::vector<float> out;
  EXPECT_TRUE(r->read_samples(r->total_samples(), out));
  return out;
}

TEST(SeparationWindow, PeriodicHannBuiltOnceForEveryThread) {
  std::vector<const float*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = hann_window_7680().data(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const float*>(seen.begin(), seen.end()).size(), 1u);
  const auto w = hann_window_7680();
  ASSERT_EQ(w.size(), 7680u);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[3840], 1.0f);
  EXPECT_GT(w[7679], 0.0f);
}

TEST(SeparationTransforms, ASineSurvivesTheRoundTrip) {
  MdxFft fft;
  ASSERT_TRUE(fft.ok());
  const auto x = sine(kMdxChunk, 440.0, 44100.0);
  auto bins = stft_chunk(x, fft);
  ASSERT_TRUE(bins) << bins.error().text;
  ASSERT_EQ(bins->size(), 2 * kMdxPlane);
  // 440 Hz lies in bin 440 · 7680 / 44100 ≈ 76.6; the bins around it carry the energy.
  auto magnitude = [&](std::size_t b, std::size_t t) {
    return std::hypot((*bins)[2 * (b * kMdxFrames + t)], (*bins)[2 * (b * kMdxFrames + t) + 1]);
  };
  EXPECT_GT(magnitude(77, 100), 100 * magnitude(300, 100));
  std::vector<float> re(kMdxPlane), im(kMdxPlane);
  for (std::size_t i = 0; i < kMdxPlane; ++i) re[i] = (*bins)[2 * i], im[i] = (*bins)[2 * i + 1];
  auto y = istft_chunk(re, im, fft);
  ASSERT_TRUE(y) << y.error().text;
  ASSERT_EQ(y->size(), kMdxChunk);
  // The part a chunk keeps is exact to float rounding; its trimmed edges,
  // where the reflected padding's highest bins are dropped, come close.
  float kept = 0, edges = 0;
  for (std::size_t i = 0; i < kMdxChunk; ++i) {
    float& slot = i >= kMdxTrim && i < kMdxChunk - kMdxTrim ? kept : edges;
    slot = std::max(slot, std::fabs((*y)[i] - x[i]));
  }
  EXPECT_LT(kept, 1e-4f);
  EXPECT_LT(edges, 1e-2f);
}

TEST(SeparationSignal, ResamplingMixingAndTheWavWriter) {
  struct Case {
    std::vector<float> in;
    std::uint32_t from, to;
    std::vector<float> out;
  };
  const std::vector<Case> cases = {
      {{}, 44100, 16000, {}},       {{1, 2, 3}, 16000, 16000, {1, 2, 3}},
      {{0, 1, 2, 3}, 4, 2, {0, 3}}, {{0, 3}, 1, 2, {0, 1, 2, 3}},
      {{5, 7}, 4, 1, {5}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(resample_linear(cases[i].in, cases[i].from, cases[i].to), cases[i].out) << i;
  const auto second = resample_linear(sine(44100, 100, 44100), 44100, 16000);
  EXPECT_EQ(second.size(), 16000u);
  EXPECT_EQ(mix_to_mono(std::vector<float>{1, 3, 5}, std::vector<float>{3, 5}), (std::vector<float>{2, 4}));

  test::TempDir dir;
  const fs::path out = dir / "v.wav";
  ASSERT_TRUE(write_wav_pcm16_mono_16k(out, std::vector<float>{0.0f, 2.0f, -2.0f, 0.5f, NAN}));
  const std::string bytes = test::read_file(out);
  ASSERT_EQ(bytes.size(), 54u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  WavFormat layout;
  const auto back = read_all(out, &layout);
  EXPECT_EQ(layout.channels, 1);
  EXPECT_EQ(layout.sample_rate, 16000u);
  EXPECT_EQ(layout.bits_per_sample, 16);
  const std::vector<float> expected = {0.0f, 32767 / 32768.0f, -32767 / 32768.0f, 16384 / 32768.0f, 0.0f};
  EXPECT_EQ(back, expected);
  // Only the finished file stays in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

class Isolation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::mdx_models().empty()) GTEST_SKIP() << "python3-onnx could not generate the stand-in models";
  }
  fs::path model(const char* name) { return test::mdx_models() / name; }
  test::TempDir dir;
};

TEST_F(Isolation, IdentityModelGivesTheSignalBackAt16kWithProgress) {
  // 500000 samples at 44.1 kHz: two chunks.
  const auto left = sine(500000, 440.0, 44100.0, 0.8f);
  std::vector<float> stereo(2 * left.size());
  for (std::size_t i = 0; i < left.size(); ++i) stereo[2 * i] = left[i], stereo[2 * i + 1] = left[i];
  test::write_wav_float(dir / "in.wav", {.channels = 2, .sample_rate = 44100}, stereo);
  std::vector<double> ratios;
  auto provider = run_mdx_isolation(
      model("identity"), dir / "in.wav", dir / "sub/out.wav",
      [&](double r) -> Status {
        ratios.push_back(r);
        return ok();
      },
      nullptr);
  ASSERT_TRUE(provider) << provider.error().text;
  EXPECT_EQ(*provider, "cpu");
  EXPECT_EQ(ratios, (std::vector<double>{0.495, 0.99, 0.995, 1.0}));
  WavFormat layout;
  const auto out = read_all(dir / "sub/out.wav", &layout);
  EXPECT_EQ(layout.sample_rate, 16000u);
  const auto expected = resample_linear(left, 44100, 16000);
  ASSERT_EQ(out.size(), expected.size());
  double err = 0;
  for (std::size_t i = 2000; i + 2000 < out.size(); ++i) err = std::max(err, std::fabs(double(out[i] - expected[i])));
  EXPECT_LT(err, 5e-3);
}

TEST_F(Isolation, CancellationShortOutputsAndUnreadableInputs) {
  test::write_wav_float(dir / "in.wav", {.channels = 1, .sample_rate = 44100}, sine(300000, 300, 44100));
  CancelFlag cancel;
  cancel.cancel();
  // Set before the call: the input is not even opened.
  auto before = run_mdx_isolation(model("identity"), dir / "absent.wav", dir / "out.wav", nullptr, &cancel);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text, "Transcription was cancelled");

  CancelFlag during;
  std::vector<double> ratios;
  auto stopped = run_mdx_isolation(
      model("identity"), dir / "in.wav", dir / "out.wav",
      [&](double r) -> Status {
        ratios.push_back(r);
        during.cancel();
        return ok();
      },
      &during);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "Transcription was cancelled");
  EXPECT_EQ(ratios, (std::vector<double>{0.495}));
  EXPECT_FALSE(fs::exists(dir / "out.wav"));

  auto progress_error = run_mdx_isolation(
      model("identity"), dir / "in.wav", dir / "out.wav",
      [](double) -> Status { return fail("sending on a disconnected channel"); }, nullptr);
  ASSERT_FALSE(progress_error);
  EXPECT_EQ(progress_error.error().text, "sending on a disconnected channel");

  auto shorter = run_mdx_isolation(model("short"), dir / "in.wav", dir / "out.wav", nullptr, nullptr);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().text, "Unexpected MDX output size: 3145727 (need 3145728)");

  test::write_wav_int(dir / "rate0.wav", {.channels = 1, .sample_rate = 0}, {1, 2, 3});
  // A rate no recogniser takes (above the signed 32-bit range) would make the
  // input a single frame at 44.1 kHz.
  test::write_wav_int(dir / "rate4g.wav", {.channels = 1, .sample_rate = 4'000'000'000u}, {1, 2, 3});
  test::write_file(dir / "junk.wav", "not audio at all");
  const std::vector<std::pair<fs::path, std::string>> failures = {
      {dir / "rate0.wav", "WAV has an invalid sample rate"},
      {dir / "rate4g.wav", "WAV has an invalid sample rate"},
      {dir / "junk.wav", "Failed to open WAV: "},
      {model("absent"), "Failed to load MDX ONNX: "},
  };
  for (const auto& [input, prefix] : failures) {
    const bool model_case = input == model("absent");
    auto r = run_mdx_isolation(model_case ? input : model("identity"), model_case ? dir / "in.wav" : input,
                               dir / "out.wav", nullptr, nullptr);
    ASSERT_FALSE(r) << input;
    EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
  }
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// 64 KiB files whose header rate is 1, 3 or 7 Hz would be stretched to
// gigabytes at 44.1 kHz (and 2,147,483,647 Hz squeezed to one frame); files
// without a complete frame would run a chunk of silence. Each is refused
// with its sentence before any buffer is sized, and nothing is written.
TEST_F(Isolation, HeadersNoRecordingCarriesAreRefusedBeforeAnyBufferIsSized) {
  for (const auto& w : test::hostile_wavs()) {
    SCOPED_TRACE(w.what);
    test::write_hostile_wav(dir / "in.wav", w);
    const long peak_before = peak_rss_kib();
    const auto started = std::chrono::steady_clock::now();
    auto r = run_mdx_isolation(model("identity"), dir / "in.wav", dir / "out.wav", nullptr, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024) << "KiB of peak memory taken";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, w.rate_refused ? "WAV has an invalid sample rate" : "WAV file contains no audio samples");
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
  }
}

// A cancel takes effect within a second wherever the run is: reading,
// resampling, the chunk loop or the output. The 7 Hz file stood for minutes
// in its resampling and chunk loop; it is refused now, at once.
TEST_F(Isolation, ACancelTakesEffectWithinASecondWhereverTheRunIs) {
  const std::size_t frames = 8000 * 120;
  std::vector<std::int32_t> samples(2 * frames);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>((i * 7919) % 20000) - 10000;
  test::write_wav_int(dir / "long.wav", {.channels = 2, .sample_rate = 8000}, samples);
  test::write_hostile_wav(dir / "7hz.wav", test::hostile_wavs()[4]);
  struct Case {
    const char* input;
    int cancel_after_ms;
  };
  for (const Case& c : {Case{"long.wav", 5}, Case{"long.wav", 150}, Case{"long.wav", 400}, Case{"long.wav", 700},
                        Case{"7hz.wav", 100}}) {
    SCOPED_TRACE(std::string(c.input) + " cancelled after " + std::to_string(c.cancel_after_ms) + " ms");
    CancelFlag cancel;
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.cancel_after_ms));
      cancelled_at = std::chrono::steady_clock::now();
      cancel.cancel();
    });
    auto r = run_mdx_isolation(model("identity"), dir / c.input, dir / "out.wav", nullptr, &cancel);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(r) << "the run ended before the cancel";
    if (ended > *cancelled_at) { EXPECT_LT(ended - *cancelled_at, std::chrono::seconds(1)); }
    EXPECT_TRUE(r.error().text == "Transcription was cancelled" || r.error().text == "WAV has an invalid sample rate")
        << r.error().text;
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
  }
}

// A run waiting for the session another run holds ends at a cancel, with
// the cancel's own text, while the other run goes on; cancels land at
// several points of the wait.
TEST_F(Isolation, ARunWaitingForTheSessionEndsAtACancel) {
  test::write_wav_float(dir / "first.wav", {.channels = 1, .sample_rate = 44100}, sine(300000, 300, 44100));
  test::write_wav_float(dir / "second.wav", {.channels = 1, .sample_rate = 44100}, sine(4410, 300, 44100));
  std::promise<void> reached_promise, release_promise;
  auto reached = reached_promise.get_future();
  auto release = release_promise.get_future().share();
  std::atomic<bool> released{false};
  auto let_go = [&] {
    if (!released.exchange(true)) release_promise.set_value();
  };
  // The first run holds the session inside its chunk loop until let go.
  auto first = std::async(std::launch::async, [&] {
    bool once = false;
    return run_mdx_isolation(
        model("identity"), dir / "first.wav", dir / "first-out.wav",
        [&](double) -> Status {
          if (!once) {
            once = true;
            reached_promise.set_value();
            (void)release.wait_for(std::chrono::seconds(30));
          }
          return ok();
        },
        nullptr);
  });
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  for (int delay_ms : {0, 20, 100, 300}) {
    SCOPED_TRACE("cancelled after " + std::to_string(delay_ms) + " ms");
    CancelFlag cancel;
    auto second = std::async(std::launch::async, [&] {
      return run_mdx_isolation(model("identity"), dir / "second.wav", dir / "second-out.wav", nullptr, &cancel);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));  // where in the wait the cancel lands
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    // A run that did not end is let go with the first one, so the test ends.
    if (second.wait_for(std::chrono::seconds(3)) != std::future_status::ready) let_go();
    auto r = second.get();
    const auto latency = std::chrono::steady_clock::now() - cancelled_at;
    std::printf("waiting run cancelled after %d ms: ended %lld ms after the cancel\n", delay_ms,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
    EXPECT_LT(latency, std::chrono::seconds(1));
    EXPECT_FALSE(released.load()) << "the waiting run ended only with the other one";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Transcription was cancelled");
    EXPECT_TRUE(r.error().is(ErrorKind::cancelled));
    EXPECT_FALSE(fs::exists(dir / "second-out.wav"));
  }
  let_go();
  auto done = first.get();
  EXPECT_TRUE(done) << done.error().text;
}

// Bad audio is bad input, with the texts every speech path gives.
TEST_F(Isolation, BadInputIsInvalidInput) {
  test::write_file(dir / "junk.wav", "ID3 not audio at all");
  test::write_wav_int(dir / "no-channels.wav", {.channels = 0}, {1, 2});
  test::write_wav_int(dir / "999hz.wav", {.channels = 1, .sample_rate = 999}, {1, 2});
  test::write_wav_int(dir / "empty.wav", {.channels = 2, .sample_rate = 44100}, {});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"junk.wav", "Failed to open WAV: "},
      {"no-channels.wav", "Audio has no channels"},
      {"999hz.wav", "WAV has an invalid sample rate"},
      {"empty.wav", "WAV file contains no audio samples"},
  };
  for (const auto& [file, text] : cases) {
    SCOPED_TRACE(file);
    auto r = run_mdx_isolation(model("identity"), dir / file, dir / "out.wav", nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with(text)) << r.error().text;
    EXPECT_TRUE(r.error().is(ErrorKind::invalid_input)) << error_kind_name(r.error().kind);
  }
  // A file that is not there keeps its own kind.
  auto absent = run_mdx_isolation(model("identity"), dir / "absent.wav", dir / "out.wav", nullptr, nullptr);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(ErrorKind::not_found)) << absent.error().text;
}

// Between its reading and its first chunk a long run normalises and pads
// hundreds of megabytes (a second and more of work that looked at no flag);
// a cancel anywhere there ends it within a second.
// A first run finds how long the way to the first chunk takes; cancels then
// land at fractions of it.
TEST_F(Isolation, ACancelBeforeTheFirstChunkOfALongInputTakesEffectWithinASecond) {
  // Half an hour at the model's rate, so nothing is resampled.
  const std::size_t frames = std::size_t{44100} * 60 * 30;
  std::vector<std::int32_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) samples[i] = static_cast<std::int32_t>((i * 7919) % 20000) - 10000;
  test::write_wav_int(dir / "long.wav", {.channels = 1, .sample_rate = 44100}, samples);
  samples = {};
  CancelFlag first;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration to_first_chunk{};
  auto calibrated = run_mdx_isolation(
      model("identity"), dir / "long.wav", dir / "out.wav",
      [&](double) -> Status {
        to_first_chunk = std::chrono::steady_clock::now() - started;
        first.cancel();
        return ok();
      },
      &first);
  ASSERT_FALSE(calibrated);
  ASSERT_GT(to_first_chunk.count(), 0);
  std::printf("reading to the end of the first chunk: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to_first_chunk).count()));
  std::chrono::steady_clock::duration worst{};
  for (int eighth = 1; eighth <= 7; eighth += 1) {
    CancelFlag cancel;
    const auto delay = to_first_chunk * eighth / 8;
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);  // where in the run the cancel lands
      cancelled_at = std::chrono::steady_clock::now();
      cancel.cancel();
    });
    auto r = run_mdx_isolation(model("identity"), dir / "long.wav", dir / "out.wav", nullptr, &cancel);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Transcription was cancelled");
    const auto latency = ended > *cancelled_at ? ended - *cancelled_at : std::chrono::steady_clock::duration{};
    worst = std::max(worst, latency);
    std::printf("cancelled at %d/8 of the way: ended %lld ms after the cancel\n", eighth,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
  }
  EXPECT_LT(worst, std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

// The mix-down of the speech WAV is the channels' average, as FFmpeg's own
// `-ac 1` makes it: a loud stereo sine comes out at the same level as
// FFmpeg's, sample for sample, and nowhere clipped.
TEST(AudioPreparation, AStereoMixDownIsTheChannelsAverageAsFfmpegMakesIt) {
  test::TempDir dir;
  const std::size_t frames = 48000 * 2;
  std::vector<float> stereo(2 * frames);
  for (std::size_t i = 0; i < frames; ++i)
    stereo[2 * i] = stereo[2 * i + 1] = 0.9f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000));
  test::write_wav_float(dir / "loud.wav", {.channels = 2, .sample_rate = 48000}, stereo);
  ASSERT_TRUE(convert_audio_to_wav(dir / "loud.wav", dir / "ours.wav"));
  auto made = test::run_command({"ffmpeg", "-v", "error", "-i", (dir / "loud.wav").string(), "-ac", "1", "-ar", "16000",
                                 "-c:a", "pcm_s16le", (dir / "ffmpeg.wav").string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const auto ours = read_all(dir / "ours.wav");
  const auto theirs = read_all(dir / "ffmpeg.wav");
  ASSERT_EQ(ours.size(), theirs.size());
  double ours_energy = 0, theirs_energy = 0, noise = 0, peak = 0;
  std::size_t clipped = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ours_energy += double(ours[i]) * ours[i];
    theirs_energy += double(theirs[i]) * theirs[i];
    noise += (double(ours[i]) - theirs[i]) * (double(ours[i]) - theirs[i]);
    peak = std::max(peak, std::fabs(double(ours[i])));
    if (std::fabs(ours[i]) >= 32767 / 32768.0f) ++clipped;
  }
  const double gain = std::sqrt(ours_energy / theirs_energy);
  const double snr_db = 10 * std::log10(theirs_energy / std::max(noise, 1e-30));
  std::printf("mix-down against ffmpeg -ac 1: gain %.5f, SNR %.1f dB, peak %.5f, %zu clipped\n", gain, snr_db, peak,
              clipped);
  EXPECT_NEAR(gain, 1.0, 0.001);
  EXPECT_GT(snr_db, 60.0);
  EXPECT_NEAR(peak, 0.9, 0.01);
  EXPECT_EQ(clipped, 0u);
}

TEST(AudioPreparation, AnFfmpegSourceBecomesTheExactSpeechWav) {
  test::TempDir dir;
  const fs::path src = dir / "talk.m4a";
  auto made =
      test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000:duration=2", "-ac", "2", "-c:a", "aac", src.string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ASSERT_TRUE(convert_audio_to_wav(src, dir / "talk.wav"));
  const std::string bytes = test::read_file(dir / "talk.wav");
  ASSERT_GE(bytes.size(), 44u);
  auto u16 = [&](std::size_t at) { return std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8; };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);      // PCM
  EXPECT_EQ(u16(22), 1u);      // mono
  EXPECT_EQ(u32(24), 16000u);  // rate
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), bytes.size() - 44);
  // Two seconds, give or take the encoder's priming.
  EXPECT_NEAR(static_cast<double>(u32(40)) / 2 / 16000, 2.0, 0.05);
  // The same file feeds the isolation at 44.1 kHz in stereo.
  auto input = read_isolation_input(src);
  ASSERT_TRUE(input) << input.error().text;
  EXPECT_EQ(input->sample_rate, 44100u);
  EXPECT_NEAR(static_cast<double>(input->left.size()) / 44100, 2.0, 0.05);

  auto none = convert_audio_to_wav(dir / "absent.m4a", dir / "x.wav");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text.starts_with("Failed to open audio: "));
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

// The isolation's input reader opens a FIFO once and refuses it at once,
// for the WAV reader and FFmpeg alike; a waiting read is let go after two
// seconds by opening the FIFO's other end, so a failure shows instead of
// hanging the run.
TEST(AudioPreparation, TheIsolationInputRefusesAFifoAtOnce) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "voice.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<StereoAudio> input = fail(std::string("not called"));
  EXPECT_TRUE(test::answers_before(fifo, std::chrono::seconds(2), [&] { input = read_isolation_input(fifo); }))
      << "the read waited on the FIFO";
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().text, "Failed to open WAV: Not a regular file: voice.wav");
}

// Audio that cannot be read ends with the kind of what refused it under the
// reader's own words: a missing file not_found, a FIFO or a file no reader
// takes invalid_input.
TEST(AudioPreparation, AnInputThatCannotBeReadKeepsTheKindOfItsRefusal) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "voice.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::write_file(dir / "junk.wav", "not audio at all");
  struct Case {
    fs::path input;
    std::string text;  // its start, for the reader's own words after it
    std::string kind;
  } cases[] = {
      {dir / "absent.wav", "Failed to open WAV: No such file or directory", "not_found"},
      {fifo, "Failed to open WAV: Not a regular file: voice.wav", "invalid_input"},
      {dir / "junk.wav", "Failed to open WAV: ", "invalid_input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.string());
    Result<StereoAudio> input = fail(std::string("not called"));
    ASSERT_TRUE(test::answers_before(fifo, std::chrono::seconds(2), [&] { input = read_isolation_input(c.input); }));
    ASSERT_FALSE(input);
    EXPECT_TRUE(input.error().text.starts_with(c.text)) << input.error().text;
    EXPECT_EQ(error_kind_name(input.error().kind), c.kind);
  }

  auto none = convert_audio_to_wav(dir / "absent.m4a", dir / "x.wav");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Failed to open audio: No such file or directory");
  EXPECT_EQ(error_kind_name(none.error().kind), "not_found");
  auto refused = convert_audio_to_wav(fifo, dir / "x.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Failed to open audio: Not a regular file: voice.wav");
  EXPECT_EQ(error_kind_name(refused.error().kind), "invalid_input");
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

}  // namespace
}  // namespace hx::transcription
