// Audio preparation and vocal isolation, each run a whole exec'd process so
// its CPU and peak resident memory (from wait4) are its own.
//  1. Preparing the speech WAV (16 kHz mono 16-bit) of a 60-minute AAC
//     source with our FFmpeg decoder, against `ffmpeg -ac 1 -ar 16000` of the
//     same file: both whole exec'd processes (ours is this program,
//     `--prepare SOURCE OUT`), one warm-up pair and five pairs, the side going
//     first alternating, both outputs checked to hold the same number of
//     samples and the same audio: ours against the tool's, sample by sample,
//     at a gain within 1% of 1 and 40 dB of SNR at least (goal: within 1.1x of
//     the tool's CPU).
//  2. Vocal isolation with the identity stand-in of the separation model
//     (what is left is the transforms and the chunking) on 1 and 2 minutes of
//     44.1 kHz stereo, this program run as `--isolate MODELS IN OUT`, the two
//     lengths alternating after a warm-up pair, each run's output checked to
//     be as long as the other runs' of that length: seconds per minute of
//     audio and peak memory per minute. No outside anchor: the separation is
//     this program's own model pipeline, and no packaged tool runs it.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process_pairs.h"
#include "support/wav_file.h"
#include "transcription/audio_decode.h"
#include "transcription/vocals_isolate.h"
#include "transcription/wav_pcm.h"
#include "transcription_jobs/mdx_models.h"

namespace fs = std::filesystem;
using namespace hx::transcription;

namespace {

void write_stereo(const fs::path& path, double minutes) {
  const std::size_t frames = static_cast<std::size_t>(minutes * 60 * 44100);
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / 44100));
    s[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 330.0 * i / 44100));
  }
  hx::test::write_wav_float(path, {.channels = 2, .sample_rate = 44100}, s);
}

// Ours against the tool's, sample by sample over their common length: the
// gain (RMS ratio) and the SNR of the difference, in dB.
struct SampleAgreement {
  double gain = 0, snr_db = 0;
  bool read = false;
};
SampleAgreement compare_samples(const fs::path& ours, const fs::path& theirs) {
  auto a = WavReader::open(ours), b = WavReader::open(theirs);
  if (!a || !b) return {};
  double ea = 0, eb = 0, noise = 0;
  std::vector<float> sa, sb;
  for (;;) {
    sa.clear();
    sb.clear();
    if (!a->read_samples(1u << 20, sa) || !b->read_samples(1u << 20, sb)) return {};
    const std::size_t n = std::min(sa.size(), sb.size());
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      ea += double(sa[i]) * sa[i];
      eb += double(sb[i]) * sb[i];
      noise += (double(sa[i]) - sb[i]) * (double(sa[i]) - sb[i]);
    }
  }
  if (eb <= 0) return {};
  return {std::sqrt(ea / eb), 10 * std::log10(eb / std::max(noise, 1e-30)), true};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--prepare") return convert_audio_to_wav(argv[2], argv[3]) ? 0 : 2;
  if (argc == 5 && std::string(argv[1]) == "--isolate")
    return run_mdx_isolation(argv[2], argv[3], argv[4], nullptr, nullptr) ? 0 : 3;
  const fs::path dir = fs::temp_directory_path() / ("halvex-jobs-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  // 1. Audio preparation.
  const fs::path source = dir / "hour.m4a";
  const hx::bench::ProcessRun made =
      hx::bench::run_process({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                              "anoisesrc=color=pink:sample_rate=48000:duration=3600:amplitude=0.3", "-ac", "2", "-c:a",
                              "aac", "-b:a", "96k", source.string()});
  std::printf("fixture: %s, %.1f MB, 60 min 48 kHz stereo AAC (made in %.1f s)\n", source.c_str(),
              fs::file_size(source) / 1e6, made.wall_s);
  long ours_rss = 0, tool_rss = 0;
  const fs::path ours_wav = dir / "ours.wav", tool_wav = dir / "tool.wav";
  const hx::bench::PairSeries series = hx::bench::alternate_pairs(
      5,
      [&] {
        const auto run =
            hx::bench::run_process({hx::bench::self_program(), "--prepare", source.string(), ours_wav.string()});
        ours_rss = std::max(ours_rss, run.max_rss_kib);
        return hx::bench::cost_of(run);
      },
      [&] {
        const auto run = hx::bench::run_process({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", source.string(),
                                                 "-ac", "1", "-ar", "16000", tool_wav.string()});
        tool_rss = std::max(tool_rss, run.max_rss_kib);
        return hx::bench::cost_of(run);
      });
  // Both are 16-bit mono WAVs of the same hour: their sizes agree to within
  // a few header bytes and the resampler's last block.
  const double ours_mb = fs::file_size(ours_wav) / 1e6, tool_mb = fs::file_size(tool_wav) / 1e6;
  if (std::abs(ours_mb - tool_mb) > 0.01 * tool_mb) {
    std::fprintf(stderr, "the two WAVs differ in length: %.2f MB against %.2f MB\n", ours_mb, tool_mb);
    return 1;
  }
  // The same audio too: a mix-down at another level (the resampler's own
  // matrix is 1.4142 times the average) would agree in length alone.
  const SampleAgreement agreement = compare_samples(ours_wav, tool_wav);
  if (!agreement.read || std::abs(agreement.gain - 1.0) > 0.01 || agreement.snr_db < 40.0) {
    std::fprintf(stderr, "the two WAVs differ in their samples: gain %.4f, SNR %.1f dB\n", agreement.gain,
                 agreement.snr_db);
    return 1;
  }
  hx::bench::report_pairs("speech WAV of a 60 min AAC source (goal CPU <= 1.10)",
                          "ffmpeg -i SOURCE -ac 1 -ar 16000 OUT.wav", series);
  std::printf("  peak memory: ours %.1f MiB, ffmpeg %.1f MiB; output %.1f MB against %.1f MB\n", ours_rss / 1024.0,
              tool_rss / 1024.0, ours_mb, tool_mb);
  std::printf("  samples against ffmpeg's: gain %.5f, SNR %.1f dB\n", agreement.gain, agreement.snr_db);
  fs::remove(source);

  // 2. Vocal isolation with the identity model.
  const fs::path models = hx::test::mdx_models();
  if (models.empty()) {
    std::printf("vocal isolation: skipped, python3-onnx could not generate the stand-in model\n");
  } else {
    write_stereo(dir / "one.wav", 1.0);
    write_stereo(dir / "two.wav", 2.0);
    long one_rss = 0, two_rss = 0;
    std::uintmax_t one_bytes = 0, two_bytes = 0;
    auto isolate = [&](const char* name, long& peak, std::uintmax_t& bytes) {
      return [&, name] {
        const fs::path out = dir / (std::string("vocals-") + name);
        const auto r = hx::bench::run_process({hx::bench::self_program(), "--isolate", (models / "identity").string(),
                                               (dir / name).string(), out.string()},
                                              true, false);
        const std::uintmax_t size = fs::file_size(out);
        if (bytes == 0) bytes = size;
        hx::bench::require_same("output bytes", static_cast<double>(size), static_cast<double>(bytes));
        peak = std::max(peak, r.max_rss_kib);
        return hx::bench::cost_of(r);
      };
    };
    const hx::bench::PairSeries s =
        hx::bench::alternate_pairs(3, isolate("one.wav", one_rss, one_bytes), isolate("two.wav", two_rss, two_bytes));
    hx::bench::report_sides("vocal isolation with the identity model, 44.1 kHz stereo",
                            "the separation is this program's own model pipeline; no packaged tool runs it", "1 minute",
                            "2 minutes", s);
    std::printf(
        "    outputs: %.1f MB for 1 minute, %.1f MB for 2; peak memory %.1f MiB and %.1f MiB, %.1f MiB per "
        "added minute (process start, runtime and model included in the 1-minute figure)\n",
        one_bytes / 1e6, two_bytes / 1e6, one_rss / 1024.0, two_rss / 1024.0, (two_rss - one_rss) / 1024.0);
  }
  fs::remove_all(dir);
  return 0;
}
