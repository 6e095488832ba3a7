// Reading a 60-minute 16 kHz 16-bit mono WAV in 30-second mono chunks with
// our reader, against the ffmpeg tool's `-f f32le` conversion of the same
// file, run alternately. Each run is a child process, so its peak resident
// memory is its own. Prints min/median/max times, the speed ratio and the
// peak memory of both beside the goal (one 30 s chunk over an idle child).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "support/wav_file.h"
#include "transcription/parakeet_provider.h"
#include "transcription/wav_pcm.h"

namespace fs = std::filesystem;
using namespace hx::transcription;

using hx::bench::in_child;
using hx::bench::Sample;
using hx::bench::Stats;
using hx::bench::stats;

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::uint64_t kSamples = std::uint64_t{kRate} * 60 * 60;

int read_with_ours(const fs::path& wav) {
  auto reader = WavReader::open(wav);
  if (!reader) return 2;
  double sum = 0;
  while (true) {
    auto chunk = read_wav_chunk_mono(*reader, std::uint64_t{kRate} * kParakeetChunkSeconds);
    if (!chunk) return 3;
    if (!*chunk) break;
    for (float f : **chunk) sum += f;
  }
  return sum == 12345.678 ? 4 : 0;  // keeps the loop from being dropped
}

int convert_with_ffmpeg(const fs::path& wav) {
  const std::string in = wav.string();
  execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-y", "-i", in.c_str(), "-f", "f32le", "/dev/null",
         static_cast<char*>(nullptr));
  return 5;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("halvex-wav-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "hour.wav";
  {
    std::ofstream out(wav, std::ios::binary);
    out << hx::test::wav_header({.channels = 1, .sample_rate = kRate, .bits = 16},
                                static_cast<std::uint32_t>(kSamples * 2));
    std::vector<char> block(1 << 20);
    std::uint64_t n = 0;
    std::uint32_t x = 1;
    while (n < kSamples) {
      const std::size_t count = std::min<std::uint64_t>(block.size() / 2, kSamples - n);
      for (std::size_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;  // noise, so nothing compresses or short-cuts
        block[2 * i] = static_cast<char>(x >> 16);
        block[2 * i + 1] = static_cast<char>(x >> 24);
      }
      out.write(block.data(), static_cast<std::streamsize>(count * 2));
      n += count;
    }
  }
  std::printf("fixture: %s, %.1f MB, 60 min 16 kHz 16-bit mono\n", wav.c_str(), fs::file_size(wav) / 1e6);

  const Sample idle = in_child([] { return 0; });
  constexpr int kRuns = 7;
  std::vector<double> ours, ffmpeg;
  long ours_rss = 0, ffmpeg_rss = 0;
  (void)in_child([&] { return read_with_ours(wav); });  // warm the page cache
  for (int i = 0; i < kRuns; ++i) {
    const Sample a = in_child([&] { return read_with_ours(wav); });
    const Sample b = in_child([&] { return convert_with_ffmpeg(wav); });
    ours.push_back(a.seconds);
    ffmpeg.push_back(b.seconds);
    ours_rss = std::max(ours_rss, a.max_rss_kib);
    ffmpeg_rss = std::max(ffmpeg_rss, b.max_rss_kib);
  }
  const Stats o = stats(ours), f = stats(ffmpeg);
  std::printf("our reader : min %.3f s  median %.3f s  max %.3f s\n", o.min, o.median, o.max);
  std::printf("ffmpeg     : min %.3f s  median %.3f s  max %.3f s\n", f.min, f.median, f.max);
  std::printf("speed ratio (ffmpeg median / ours median): %.2fx (goal: at least 1.0x)\n", f.median / o.median);
  const double chunk_mib = kRate * 30.0 * (4 + 4 + 2) / 1048576.0;  // samples, mono list, bytes
  std::printf("peak memory: ours %.1f MiB, ffmpeg %.1f MiB, idle child %.1f MiB\n", ours_rss / 1024.0,
              ffmpeg_rss / 1024.0, idle.max_rss_kib / 1024.0);
  std::printf(
      "our reader over the idle child: %.1f MiB (goal: one 30 s chunk, %.1f MiB; the whole file as floats "
      "would be %.1f MiB)\n",
      (ours_rss - idle.max_rss_kib) / 1024.0, chunk_mib, kSamples * 4.0 / 1048576.0);
  fs::remove_all(dir);
  return 0;
}
