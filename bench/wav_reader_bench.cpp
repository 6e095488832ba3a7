// Reading a 60-minute 16 kHz 16-bit mono WAV in 30-second mono chunks with
// our reader, against the ffmpeg tool converting the same file to 32-bit
// floats (`ffmpeg -i WAV -f f32le /dev/null`): the same samples read and
// turned into floats on both sides.
//
// Both sides are whole exec'd processes: ours is this program, `--read WAV`,
// printing the samples it read; the tool prints the bytes it wrote through
// `-progress pipe:1`, and the pair fails unless both count the same samples.
// One warm-up pair (it also brings the file into the page cache), seven
// pairs, the side going first alternating; ours / ffmpeg as min / median /
// max of CPU and wall time, then the peak memory of both beside an idle run
// of this program (goal: ours over the idle run about one 30 s chunk).
//
//   wav_reader_bench            (under `taskset -c …` to pin both sides)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_pairs.h"
#include "support/wav_file.h"
#include "transcription/parakeet_provider.h"
#include "transcription/wav_pcm.h"

namespace fs = std::filesystem;
using namespace hx::transcription;
using namespace hx::bench;

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::uint64_t kSamples = std::uint64_t{kRate} * 60 * 60;

int read_main(const fs::path& wav) {
  auto reader = WavReader::open(wav);
  if (!reader) return 2;
  double sum = 0;
  std::uint64_t samples = 0;
  while (true) {
    auto chunk = read_wav_chunk_mono(*reader, std::uint64_t{kRate} * kParakeetChunkSeconds);
    if (!chunk) return 3;
    if (!*chunk) break;
    samples += (*chunk)->size();
    for (float f : **chunk) sum += f;
  }
  std::printf("samples=%llu sum=%.3f\n", static_cast<unsigned long long>(samples), sum);
  return 0;
}

void write_fixture(const fs::path& wav) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return read_main(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) return 0;
  const fs::path dir = fs::temp_directory_path() / ("halvex-wav-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "hour.wav";
  write_fixture(wav);
  std::printf("wav reader: %.1f MB, 60 min 16 kHz 16-bit mono, read in 30 s chunks\n", fs::file_size(wav) / 1e6);

  const long idle_kib = run_process({self_program(), "--idle"}).max_rss_kib;
  long ours_kib = 0, tool_kib = 0;
  const PairSeries s = alternate_pairs(
      7,
      [&] {
        const ProcessRun r = run_process({self_program(), "--read", wav.string()});
        require_same("samples", value_after(r.out, "samples="), static_cast<double>(kSamples));
        ours_kib = std::max(ours_kib, r.max_rss_kib);
        return cost_of(r);
      },
      [&] {
        const ProcessRun r = run_process({"ffmpeg", "-v", "error", "-nostdin", "-nostats", "-progress", "pipe:1", "-y",
                                          "-i", wav.string(), "-f", "f32le", "/dev/null"});
        require_same("samples", value_after(r.out, "total_size=") / 4, static_cast<double>(kSamples));
        tool_kib = std::max(tool_kib, r.max_rss_kib);
        return cost_of(r);
      });
  report_pairs("60 min WAV to floats, 30 s chunks (goal CPU and wall <= 1.00)",
               "ffmpeg -i WAV -f f32le /dev/null, the same samples", s);
  const double chunk_mib = kRate * 30.0 * (4 + 4 + 2) / 1048576.0;  // samples, mono list, bytes
  std::printf("    peak memory: ours %.1f MiB, ffmpeg %.1f MiB, this program idle %.1f MiB\n", ours_kib / 1024.0,
              tool_kib / 1024.0, idle_kib / 1024.0);
  std::printf("    ours over idle: %.1f MiB (goal about one 30 s chunk, %.1f MiB; the whole file as floats %.1f MiB)\n",
              (ours_kib - idle_kib) / 1024.0, chunk_mib, kSamples * 4.0 / 1048576.0);
  fs::remove_all(dir);
  return 0;
}
