#pragma once
// Vocal isolation: the MDX-Net separation model on ONNX Runtime over
// overlapping chunks of a 44.1 kHz stereo signal in the short-time Fourier
// domain; the separated vocals are written as a 16 kHz mono 16-bit WAV.
// Everything runs on the caller's thread. Runs of the process take turns on
// the one cached session.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"

namespace hx::transcription {

inline constexpr std::size_t kMdxFft = 7680;
inline constexpr std::size_t kMdxHop = 1024;
inline constexpr std::size_t kMdxBins = 3072;
inline constexpr std::size_t kMdxFrames = 256;
inline constexpr std::size_t kMdxTrim = kMdxFft / 2;                  // 3840
inline constexpr std::size_t kMdxChunk = kMdxHop * (kMdxFrames - 1);  // 261120
inline constexpr std::size_t kMdxStep = kMdxChunk - 2 * kMdxTrim;     // 253440
inline constexpr std::size_t kMdxPlane = kMdxBins * kMdxFrames;       // 786432
inline constexpr std::size_t kMdxTensor = 4 * kMdxPlane;              // 3145728
inline constexpr std::uint32_t kMdxRate = 44100;

// The periodic Hann window of 7680 points, built once per process.
std::span<const float> hann_window_7680();

// A ratio report (0 … 1); an error text ends the run with that text.
using RatioCallback = std::function<Status(double)>;

// The 7680-point real transforms of one run, planned once and reused for
// every chunk and both channels.
class MdxFft {
 public:
  MdxFft();
  ~MdxFft();
  MdxFft(const MdxFft&) = delete;
  MdxFft& operator=(const MdxFft&) = delete;
  bool ok() const { return forward_ != nullptr && inverse_ != nullptr; }

  // 7680 real samples in, bins 0 … 3840 out as (re, im) pairs.
  float* time() { return time_; }
  float* freq() { return freq_; }
  void forward();
  void inverse();

 private:
  float* time_ = nullptr;
  float* freq_ = nullptr;  // 3841 complex values
  void* forward_ = nullptr;
  void* inverse_ = nullptr;
};

// 261120 samples of one channel → 3072 × 256 complex values, bin-major
// (bin b, frame t at b·256 + t), each stored as real then imaginary part.
Result<std::vector<float>> stft_chunk(std::span<const float> x, MdxFft& fft);
// Real and imaginary planes (3072 × 256 each, bin-major) → 261120 samples.
Result<std::vector<float>> istft_chunk(std::span<const float> re, std::span<const float> im, MdxFft& fft);

std::vector<float> resample_linear(std::span<const float> x, std::uint32_t from, std::uint32_t to);
std::vector<float> mix_to_mono(std::span<const float> left, std::span<const float> right);
// Whether a new separation session really gets DirectML: asked for, and the
// provider is available (never on this platform).
bool vocals_session_uses_directml();
// The provider a new separation session runs on: "directml" or "cpu".
std::string vocals_provider();
// A canonical 44-byte header and clamped, rounded 16-bit samples. The file
// is written under a name of its own beside `path` and renamed over it, so a
// reader of `path` sees the old file or the whole new one.
// With `cancel`, the flag is looked at between stretches of the samples; a
// cancelled write leaves nothing behind.
Status write_wav_pcm16_mono_16k(const std::filesystem::path& path, std::span<const float> samples,
                                const CancelFlag* cancel = nullptr);

// The two channels of the input at its own sample rate. A mono file gives
// the same samples twice; channels past the second are ignored.
struct StereoAudio {
  std::vector<float> left, right;
  std::uint32_t sample_rate = 0;
};
// A WAV file (integer PCM or 32-bit float) through our reader; any other
// file FFmpeg can read is decoded to 44.1 kHz stereo. Refused before any
// buffer is sized: a header whose rate no audio file carries ("WAV has an
// invalid sample rate") and one without a complete frame ("WAV file contains
// no audio samples"). With `cancel`, the reading stops within a stretch of
// samples of the flag being set ("Transcription was cancelled").
Result<StereoAudio> read_isolation_input(const std::filesystem::path& path, const CancelFlag* cancel = nullptr);

// Separates the vocals of `input` with `model_dir`/UVR-MDX-NET-Voc_FT.onnx
// and writes them to `output`; answers the provider of the session, "cpu" or
// "directml". Progress: 0.99 × the chunks done, 0.995 before the file is
// written, 1.0 after.
Result<std::string> run_mdx_isolation(const std::filesystem::path& model_dir, const std::filesystem::path& input,
                                      const std::filesystem::path& output, const RatioCallback& on_progress,
                                      const CancelFlag* cancel);

// Drops the cached session (waiting for a running chunk loop);
// "Session cache lock poisoned" once a run failed abnormally under it.
Status drop_vocals_session();

// The public entry: the installed model's folder (environment, application
// data, development folder), "Vocals isolation model is not installed.
// Download it in transcription settings." without it, then the run.
Result<std::string> isolate_vocals(const std::filesystem::path& input, const std::filesystem::path& output,
                                   const RatioCallback& on_progress, const CancelFlag* cancel);

}  // namespace hx::transcription
