/*
 * Puts small WAV files, made by the support writers or assembled by hand, into a temporary folder
 * and checks what WavReader::open and read_wav_chunk_mono make of them. Several tests go through
 * read_all_mono, which opens a file and joins its chunks until the data ends; the others hold the
 * reader themselves to look at its counters, its refusal texts or a single chunk. Two need more
 * than a file: one has the name swapped while the reader opens it, and one opens in a forked child
 * with a capped address space, so that an oversized allocation fails there and not in the test
 * process.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "sherpa_onnx.h"
#include "support/swapping_name.h"
#include "support/test_support.h"
#include "support/wav_file.h"
#include "transcription/wav_pcm.h"

namespace hx::transcription {
namespace {

using test::WavLayout;

// A chunk has two layers: the outer one is false on a read error, the inner optional is empty at
// the end of the data. A failed open is recorded as a failure and gives an empty vector. The
// checks are EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one.
std::vector<float> read_all_mono(const std::filesystem::path& path, std::uint64_t frames_per_call = 1000) {
  auto reader = WavReader::open(path);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().text);
  std::vector<float> out;
  if (!reader) return out;
  while (true) {
    auto chunk = read_wav_chunk_mono(*reader, frames_per_call);
    EXPECT_TRUE(chunk);
    if (!chunk || !*chunk) break;
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
  return out;
}

struct IntCase {
  const char* name;
  WavLayout layout;
  // Interleaved, one value per channel and frame, while mono holds one value per frame.
  std::vector<std::int32_t> samples;
  std::vector<float> mono;
};

TEST(WavReader, IntegerDepthsAndChannelsMixToMonoFloats) {
  // Each sample is divided by 2^(bits-1) and the channels of a frame are averaged: 16384 / 32768 =
  // 0.5, and the stereo pair 32767, 0 gives 32767 / 32768 / 2 = 32767 / 65536. The expected values
  // are exact floats, so the vectors can be compared with ==. In the three-channel case 0.5 + 0.5
  // - 1.0 is 0, which leaves the division by three nothing to round.
  const std::vector<IntCase> cases = {
      {"16-bit", {.bits = 16}, {16384, -32768, 32767, 0}, {0.5f, -1.0f, 32767.0f / 32768.0f, 0.0f}},
      {"8-bit", {.bits = 8}, {64, -128, 127}, {0.5f, -1.0f, 127.0f / 128.0f}},
      {"24-bit", {.bits = 24}, {4194304, -8388608, 8388607}, {0.5f, -1.0f, 8388607.0f / 8388608.0f}},
      {"32-bit", {.bits = 32}, {1073741824, INT32_MIN}, {0.5f, -1.0f}},
      {"extensible 16-bit", {.bits = 16, .extensible = true}, {16384}, {0.5f}},
      {"stereo", {.channels = 2, .bits = 16}, {16384, -16384, 32767, 0}, {0.0f, 32767.0f / 65536.0f}},
      // A trailing incomplete frame is dropped.
      {"stereo, odd count", {.channels = 2, .bits = 16}, {16384, 16384, 8192}, {0.5f}},
      {"three channels", {.channels = 3, .bits = 16}, {16384, 16384, -32768}, {0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_wav_int(dir / "a.wav", c.layout, c.samples);
    EXPECT_EQ(read_all_mono(dir / "a.wav"), c.mono);
  }
}

TEST(WavReader, FloatSamplesPassUnchanged) {
  test::TempDir dir;
  // 1.5 lies outside the range of the integer formats and must not be clamped.
  test::write_wav_float(dir / "f.wav", {.channels = 1}, {1.5f, -0.25f, 0.0f});
  EXPECT_EQ(read_all_mono(dir / "f.wav"), (std::vector<float>{1.5f, -0.25f, 0.0f}));
  test::write_wav_float(dir / "s.wav", {.channels = 2}, {1.0f, 0.0f, 0.5f, -0.5f});
  EXPECT_EQ(read_all_mono(dir / "s.wav"), (std::vector<float>{0.5f, 0.0f}));
}

TEST(WavReader, ChunksEndWithTheDataAndZeroFramesReadNothing) {
  test::TempDir dir;
  test::write_wav_int(dir / "a.wav", {.channels = 2}, std::vector<std::int32_t>(21, 100));  // 10 frames + 1 sample
  auto reader = WavReader::open(dir / "a.wav");
  ASSERT_TRUE(reader);
  // The counters count single samples, not frames, and include the dangling last one.
  EXPECT_EQ(reader->total_samples(), 21u);
  auto none = read_wav_chunk_mono(*reader, 0);
  ASSERT_TRUE(none);
  // A request for zero frames gives the same empty optional as the end of the data, but consumes
  // nothing. A loop that asks for zero frames would therefore take a full file for a finished one.
  EXPECT_FALSE(*none);
  EXPECT_EQ(reader->remaining_samples(), 21u);
  std::vector<std::size_t> sizes;
  while (true) {
    auto chunk = read_wav_chunk_mono(*reader, 4);
    ASSERT_TRUE(chunk);
    if (!*chunk) break;
    sizes.push_back((*chunk)->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
}

TEST(WavReader, AbsurdHeaderRateReadsTheSmallFileWithoutAHugeBuffer) {
  // Rate × 30 × channels is about 480 GB of floats; the file holds 4 samples.
  test::TempDir dir;
  test::write_wav_int(dir / "a.wav", {.channels = 2, .sample_rate = 2'000'000'000}, {16384, 16384, 0, 0});
  auto reader = WavReader::open(dir / "a.wav");
  ASSERT_TRUE(reader);
  // The frame count is widened before the multiplication, as 60,000,000,000 does not fit in 32
  // bits.
  auto chunk = read_wav_chunk_mono(*reader, std::uint64_t{2'000'000'000} * 30);
  ASSERT_TRUE(chunk);
  ASSERT_TRUE(*chunk);
  EXPECT_EQ(**chunk, (std::vector<float>{0.5f, 0.0f}));
}

TEST(WavReader, HeadersItCannotReadAreRefusedWithTheirReason) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::string alaw = test::wav_header({}, 0);
  // Byte 20 is the low byte of the format tag: 12 bytes of RIFF and WAVE come first, then 8 of the
  // fmt chunk's name and size.
  alaw[20] = 6;  // A-law
  std::string f64 = test::wav_header({.bits = 64, .is_float = true}, 0);
  // Cutting the header at 36 keeps 12 + 8 + 16 bytes, so it ends right after the fmt fields and
  // before the data chunk's name.
  const std::vector<Case> cases = {
      {"not RIFF", "JUNKJUNKJUNK", "no RIFF tag found"},
      {"no data chunk", test::wav_header({}, 0).substr(0, 36), "no data chunk found"},
      {"A-law", alaw, "unsupported format tag 6"},
      {"64-bit float", f64, "unsupported float bits per sample 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the open below.
    std::ofstream(dir / "x.wav", std::ios::binary) << c.bytes;
    auto reader = WavReader::open(dir / "x.wav");
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text, c.error);
  }
  auto missing = WavReader::open(dir / "absent.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

// A WAV name that keeps turning into a FIFO and back: every open answers at
// once, the reader of the file or a refusal.
TEST(WavReader, ANameTurningIntoAFifoIsRefusedAtOnce) {
  test::TempDir dir;
  std::ofstream(dir / "a.wav", std::ios::binary) << test::wav_header({}, 0);
  test::SwappingName swapping(dir / "a.wav");
  ASSERT_TRUE(swapping.started());
  int opened = 0, refused = 0, wrong = 0;
  bool at_once = true;
  // Rounds until both kinds of answer were seen: a quick row of opens can
  // fall between two swaps while the swapping thread waits for a processor.
  for (int round = 0; round < 20 && at_once && (opened == 0 || refused == 0); ++round) {
    // Anything but an opened reader or this one refusal counts as wrong, so another error text
    // fails the test too.
    at_once = swapping.answers_at_once(3000, [&] {
      auto reader = WavReader::open(dir / "a.wav");
      if (reader)
        ++opened;
      else if (reader.error().text == "Not a regular file: a.wav")
        ++refused;
      else
        ++wrong;
    });
  }
  swapping.stop();
  EXPECT_TRUE(at_once) << "an open waited on the FIFO";
  EXPECT_EQ(wrong, 0);
  // Without at least one answer of each kind the run would say nothing about the kind it missed.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

// Runs `body` in a child process whose address space may grow by at most
// `headroom` bytes; what it wrote, or "<ended: status>" when it did not exit
// normally.
std::string in_limited_child(std::size_t headroom, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::size_t pages = 0;
    // The first field of statm is the current address space in pages, so the limit leaves
    // `headroom` on top of what the fork inherited.
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
    rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) { out = std::string("<exception: ") + e.what() + ">"; }
    (void)!write(fds[1], out.data(), out.size());
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be run and written twice.
    _exit(0);
  }
  // The parent's copy of the write end has to go, or the read loop below would never see the end
  // of the pipe.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Reading comes before waitpid: a child with more output than the pipe holds would block in
  // write and never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<ended: " + std::to_string(status) + ">";
  return out;
}

TEST(WavReader, TheFmtChunkIsReadByItsFieldsNotByItsDeclaredSize) {
  test::TempDir dir;
  // 22 bytes: RIFF, WAVE and a fmt chunk that declares 0xFFFFFFF0 bytes.
  std::string huge = "RIFF";
  // The RIFF size counts what follows its own field: 22 - 8 = 14.
  test::wav_detail::put32(huge, 14);
  huge += "WAVEfmt ";
  test::wav_detail::put32(huge, 0xFFFFFFF0u);
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end.
  huge += std::string("\x01\x00", 2);
  ASSERT_EQ(huge.size(), 22u);
  std::ofstream(dir / "huge.wav", std::ios::binary) << huge;
  const auto started = std::chrono::steady_clock::now();
  // A buffer of the declared size, almost 4 GiB, cannot be had within 64 MiB, so the outcome would
  // be an exception text instead of the refusal.
  const std::string outcome = in_limited_child(64u << 20, [&] {
    auto reader = WavReader::open(dir / "huge.wav");
    return reader ? std::string("<opened>") : reader.error().text;
  });
  EXPECT_EQ(outcome, "fmt chunk of 4294967280 bytes is larger than any format");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // A real fmt chunk with bytes past its fields (an 18-byte chunk with a
  // cbSize of 6 and 6 extra bytes): the extra bytes are skipped.
  std::string longer = test::wav_header({.channels = 1, .sample_rate = 16000, .bits = 16}, 4);
  const auto fmt_size = longer.find("fmt ") + 4;
  // 0x18 is 24: the 16 bytes of fields, 2 of cbSize and 6 extra.
  longer.replace(fmt_size, 4, std::string("\x18\x00\x00\x00", 4));
  longer.insert(fmt_size + 4 + 16, std::string("\x06\x00\xAA\xBB\xCC\xDD\xEE\xFF", 8));
  longer += std::string("\x00\x40\x00\xC0", 4);  // 16384, -16384
  std::ofstream(dir / "longer.wav", std::ios::binary) << longer;
  EXPECT_EQ(read_all_mono(dir / "longer.wav"), (std::vector<float>{0.5f, -0.5f}));
}

TEST(WavReader, AgreesWithTheSpeechLibrarysReader) {
  ASSERT_NE(sherpa::api(), nullptr) << sherpa::api_error();
  test::TempDir dir;
  std::vector<std::int32_t> samples;
  for (int i = 0; i < 4801; ++i) samples.push_back(static_cast<std::int32_t>(std::lround(20000 * std::sin(i * 0.01))));
  test::write_wav_int(dir / "tone.wav", {.sample_rate = 22050}, samples);
  auto wave = sherpa::read_wave((dir / "tone.wav").string());
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->sample_rate, 22050);
  ASSERT_EQ(wave->num_samples, 4801);
  // 661500 frames are asked for and 4801 exist, so one short chunk brings them all.
  const auto ours = read_all_mono(dir / "tone.wav", 30 * 22050);
  ASSERT_EQ(ours.size(), 4801u);
  // The tolerance is far below one 16-bit step, 1 / 32768 or about 3e-5, so a sample off by one
  // would fail.
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], wave->samples[i], 1e-6f) << i;
  EXPECT_FALSE(sherpa::read_wave((dir / "absent.wav").string()));
}

}  // namespace
}  // namespace hx::transcription
