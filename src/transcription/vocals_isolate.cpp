/*
 * Separates the vocals from a recording with an ONNX model and writes them as a 16 kHz mono 16-bit
 * WAV. run_mdx_isolation drives the path: read two channels, resample to the model's rate, scale
 * by the common peak, run the model chunk by chunk between a forward and an inverse short-time
 * transform, undo the scaling, mix to mono, resample and write. The loaded session is kept between
 * runs behind one lock, so runs take turns at the model. Long loops look at the cancel flag at
 * intervals, and a progress callback can stop a run by returning a failure.
 */
#include "transcription/vocals_isolate.h"

#include <fftw3.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "infra/onnx/runtime.h"
#include "infra/onnx/session.h"
#include "transcription/audio_decode.h"
#include "transcription/models/model_host.h"
#include "transcription/models/vocals_models.h"
#include "transcription/platform_gpu.h"
#include "transcription/wav_pcm.h"
#include "transcription/wav_write.h"

namespace hx::transcription {
namespace {

// FFTW's transforms are unnormalised: a forward and an inverse of length 7680 together multiply
// the signal by 7680, and this factor undoes it.
constexpr float kInverseScale = 0.00013020834f;  // 1 / 7680
// Smallest divisor allowed, both for the input's peak and for the window sum in istft_chunk, so
// that silence or a vanishing window does not divide by zero.
constexpr float kFloor = 1e-8f;
constexpr std::uint32_t kOutputRate = 16000;
constexpr const char* kCancelled = "Transcription was cancelled";
// Samples between two looks at the cancel flag in the loops over a whole
// signal: a few milliseconds of work.
constexpr std::uint64_t kCancelStretch = 1u << 20;

// FFTW's planner is not thread-safe; execution of distinct plans is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

struct CachedVocalsSession {
  std::filesystem::path model_path;
  onnx::Session session;
  std::string provider;
};

// The session cache: one lock over the cached session. A holder left by an
// exception poisons it for the rest of the process.
struct SessionCache {
  std::timed_mutex mutex;
  bool poisoned = false;
  std::optional<CachedVocalsSession> entry;
};
SessionCache& session_cache() {
  static SessionCache cache;
  return cache;
}

// Holds the cache lock for a scope and tells an ordinary exit from one by exception by comparing
// std::uncaught_exceptions() at both ends. An error that is returned, a cancel included, therefore
// does not poison the cache.
class CacheGuard {
 public:
  // Waits as long as it takes (the delete of the model does).
  explicit CacheGuard(SessionCache& c) : CacheGuard(c, std::unique_lock<std::timed_mutex>(c.mutex)) {}
  // Takes over a lock already held.
  CacheGuard(SessionCache& c, std::unique_lock<std::timed_mutex> held)
      : cache_(c), lock_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}
  // The lock member is released after this body has run, so the flag is written while the lock is
  // still held.
  ~CacheGuard() {
    if (std::uncaught_exceptions() > exceptions_) cache_.poisoned = true;
  }
  CacheGuard(const CacheGuard&) = delete;
  CacheGuard& operator=(const CacheGuard&) = delete;

 private:
  SessionCache& cache_;
  std::unique_lock<std::timed_mutex> lock_;
  int exceptions_;
};

// Declared early for create_session; the definition sits in a later unnamed namespace block, which
// is the same namespace within one source file.
bool vocals_use_directml();

Result<CachedVocalsSession> create_session(const std::filesystem::path& model_path) {
  bool directml = vocals_use_directml();
  // A CPU setting in the environment makes `directml` false from the start, so the warning is
  // logged only when DirectML was wanted but is not available.
  if (directml && !vocals_session_uses_directml()) {
    log::warn("app_lib::transcription::vocals_isolate", "Vocals DirectML unavailable, falling back to CPU: {}",
              "the DirectML execution provider is not available on this system");
    directml = false;
  }
  auto session = onnx::Session::open(model_path, directml);
  if (!session) {
    Error error = session.error().to_error();
    // Runtime failures keep their own text; the other kinds gain a prefix saying that it was the
    // model that failed to load.
    if (session.error().kind != onnx::Failure::Runtime) error.text = "Failed to load MDX ONNX: " + error.text;
    return fail(std::move(error));
  }
  return CachedVocalsSession{model_path, std::move(*session), directml ? "directml" : "cpu"};
}

// The input's own faults: bad input a user can act on.
Error bad_input(std::string text) { return Error(ErrorKind::invalid_input, std::move(text)); }

// Without a callback the run simply goes on; with one, its status is passed up, so a failure it
// returns ends the run.
Status report(const RatioCallback& on_progress, double ratio) {
  if (!on_progress) return ok();
  return on_progress(ratio);
}

Status check_cancelled(const CancelFlag* cancel);

// How long a run waiting for the session looks away from its cancel flag.
constexpr std::chrono::milliseconds kSessionPoll{10};

// `x` between `before` and `after` zeros, appended a stretch at a time with
// a look at the flag before each (the buffers of a long input are hundreds
// of megabytes, a second's work to fill).
Status fill_padded(std::vector<float>& out, std::span<const float> x, std::size_t before, std::size_t total,
                   const CancelFlag* cancel) {
  // Reserving the total first keeps the growth below from reallocating and copying what was
  // already written.
  out.clear();
  out.reserve(total);
  out.resize(before, 0.0f);
  for (std::size_t i = 0; i < x.size(); i += kCancelStretch) {
    HX_TRY_STATUS(check_cancelled(cancel));
    const std::size_t end = std::min(x.size(), i + kCancelStretch);
    out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(i), x.begin() + static_cast<std::ptrdiff_t>(end));
  }
  while (out.size() < total) {
    HX_TRY_STATUS(check_cancelled(cancel));
    out.resize(std::min(total, out.size() + kCancelStretch), 0.0f);
  }
  return ok();
}

// Calls `body(begin, end)` over [0, n) a stretch at a time, looking at the
// flag before each.
template <typename Body>
Status in_stretches(std::size_t n, const CancelFlag* cancel, Body&& body) {
  // With n at 2,500,000 the body gets stretches of 1,048,576, 1,048,576 and 402,848 items; with n
  // at zero it is not called.
  for (std::size_t i = 0; i < n; i += kCancelStretch) {
    HX_TRY_STATUS(check_cancelled(cancel));
    body(i, std::min(n, i + kCancelStretch));
  }
  return ok();
}

// The chunk loop over the normalised channels; the separated channels come
// back with (K + 1) · 253440 samples each.
Status separate(onnx::Session& session, std::span<const float> left, std::span<const float> right,
                std::vector<float>& out_left, std::vector<float>& out_right, const RatioCallback& on_progress,
                const CancelFlag* cancel) {
  const std::size_t n = left.size();
  // Chunks overlap: each starts one step after the last but is longer than a step. With a step of
  // 253440, 600000 samples give k_full = 2 and so three chunks, which yield 760320 samples, enough
  // to cover the input. The caller cuts the surplus.
  const std::size_t k_full = n / kMdxStep;
  const std::size_t padded = k_full * kMdxStep + kMdxChunk;
  std::vector<float> pl, pr;
  // The zeros in front shift the signal by one trim, so the part kept from chunk k starts exactly
  // at input sample k · kMdxStep.
  HX_TRY_STATUS(fill_padded(pl, left, kMdxTrim, padded, cancel));
  HX_TRY_STATUS(fill_padded(pr, right, kMdxTrim, padded, cancel));
  const std::size_t chunks = k_full + 1;
  // Grown chunk by chunk, each chunk's part written as it is made.
  out_left.clear();
  out_right.clear();
  out_left.reserve(chunks * kMdxStep);
  out_right.reserve(chunks * kMdxStep);

  MdxFft fft;
  if (!fft.ok()) return fail("STFT RFFT: the transform could not be planned");
  std::vector<float> input(kMdxTensor);
  std::vector<std::vector<float>> outputs;
  const std::array<std::int64_t, 4> shape{1, 4, static_cast<std::int64_t>(kMdxBins),
                                          static_cast<std::int64_t>(kMdxFrames)};
  if (session.output_names().empty()) return fail("MDX output extract: the model has no output");
  const std::array<std::string, 1> names{session.output_names().front()};

  for (std::size_t k = 0; k < chunks; ++k) {
    const std::size_t o = k * kMdxStep;
    HX_TRY_STATUS(check_cancelled(cancel));
    auto ls = HX_TRY(stft_chunk(std::span<const float>(pl).subspan(o, kMdxChunk), fft));
    auto rs = HX_TRY(stft_chunk(std::span<const float>(pr).subspan(o, kMdxChunk), fft));
    // The interleaved real and imaginary parts are split into the four planes of the tensor's
    // second dimension: left real, left imaginary, right real, right imaginary. The output is read
    // back in the same order below.
    for (std::size_t i = 0; i < kMdxPlane; ++i) {
      input[i] = ls[2 * i];
      input[kMdxPlane + i] = ls[2 * i + 1];
      input[2 * kMdxPlane + i] = rs[2 * i];
      input[3 * kMdxPlane + i] = rs[2 * i + 1];
    }
    // A plane holds kMdxFrames values for each frequency bin, lowest bin first, so this silences
    // the three lowest bins in all four planes.
    for (std::size_t c = 0; c < 4; ++c)
      std::fill_n(input.begin() + static_cast<std::ptrdiff_t>(c * kMdxPlane), 3 * kMdxFrames, 0.0f);

    HX_TRY_STATUS(check_cancelled(cancel));
    auto run = session.run("input", shape, input, names, outputs);
    if (!run) {
      const auto& e = run.error();
      switch (e.kind) {
        case onnx::Failure::InputTensor: return fail(e.to_error());
        case onnx::Failure::OutputType: return fail(e.to_error().context("MDX output extract: "));
        default: return fail(e.to_error().context("MDX inference: "));
      }
    }
    const std::vector<float>& y = outputs.front();
    // A larger output is accepted and only its first kMdxTensor values are read; a smaller one
    // would let the spans below run past its end.
    if (y.size() < kMdxTensor)
      return fail("Unexpected MDX output size: " + std::to_string(y.size()) + " (need " + std::to_string(kMdxTensor) +
                  ")");
    const std::span<const float> ys(y.data(), kMdxTensor);
    auto lo = HX_TRY(istft_chunk(ys.subspan(0, kMdxPlane), ys.subspan(kMdxPlane, kMdxPlane), fft));
    auto ro = HX_TRY(istft_chunk(ys.subspan(2 * kMdxPlane, kMdxPlane), ys.subspan(3 * kMdxPlane, kMdxPlane), fft));
    // Only the middle of the chunk is kept, one step long. Near its ends the chunk lacks the audio
    // that follows or precedes it, and the neighbouring chunks supply those samples.
    out_left.insert(out_left.end(), lo.begin() + kMdxTrim, lo.begin() + kMdxTrim + kMdxStep);
    out_right.insert(out_right.end(), ro.begin() + kMdxTrim, ro.begin() + kMdxTrim + kMdxStep);
    // The last hundredth is left for the work after the model: three chunks report 0.33, 0.66 and
    // 0.99, then run_mdx_isolation reports 0.995 and 1.
    const double ratio = std::min((static_cast<double>(k + 1) / static_cast<double>(chunks)) * 0.99, 0.99);
    HX_TRY_STATUS(report(on_progress, ratio));
  }
  return ok();
}

}  // namespace

std::span<const float> hann_window_7680() {
  // Built once, on the first call. Dividing by 7680 and not 7679 makes the window periodic: it is
  // 0 at index 0, 1 at index 3840, and does not come back to 0 at the last index.
  static const std::array<float, kMdxFft> window = [] {
    std::array<float, kMdxFft> w{};
    for (std::size_t i = 0; i < kMdxFft; ++i) {
      const float angle = (static_cast<float>(i) * 6.2831855f) / 7680.0f;
      w[i] = (1.0f - std::cos(angle)) * 0.5f;
    }
    return w;
  }();
  return window;
}

// Planning needs the lock, while the transforms themselves run without it. A failed allocation
// returns before any plan is made, so callers test ok() before using the object.
MdxFft::MdxFft() {
  std::lock_guard lock(planner_mutex());
  time_ = fftwf_alloc_real(kMdxFft);
  // A real transform of 7680 samples has 3841 distinct complex bins; they are viewed here as
  // floats in pairs of real and imaginary part.
  freq_ = reinterpret_cast<float*>(fftwf_alloc_complex(kMdxFft / 2 + 1));
  if (!time_ || !freq_) return;
  auto* c = reinterpret_cast<fftwf_complex*>(freq_);
  forward_ = fftwf_plan_dft_r2c_1d(static_cast<int>(kMdxFft), time_, c, FFTW_ESTIMATE);
  inverse_ = fftwf_plan_dft_c2r_1d(static_cast<int>(kMdxFft), c, time_, FFTW_ESTIMATE);
}

// Destroying a plan touches the planner's shared state as well, so it takes the same lock as
// creating one.
MdxFft::~MdxFft() {
  std::lock_guard lock(planner_mutex());
  if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
  fftwf_free(time_);
  fftwf_free(freq_);
}

void MdxFft::forward() { fftwf_execute(static_cast<fftwf_plan>(forward_)); }
// The c2r transform overwrites its input; callers refill it every frame.
void MdxFft::inverse() { fftwf_execute(static_cast<fftwf_plan>(inverse_)); }

// Gives kMdxBins by kMdxFrames complex values as interleaved pairs, all frames of one bin
// together. Higher bins are dropped, and istft_chunk puts zeros in their place. The work buffers
// belong to `fft`, so one MdxFft must not serve two threads at once.
Result<std::vector<float>> stft_chunk(std::span<const float> x, MdxFft& fft) {
  if (x.size() != kMdxChunk || !fft.ok()) return fail("STFT RFFT: expected a chunk of 261120 samples");
  std::vector<float> padded(kMdxChunk + 2 * kMdxTrim);
  std::copy(x.begin(), x.end(), padded.begin() + kMdxTrim);
  // Both ends are mirrored without repeating the edge sample: padded[kMdxTrim - 1] is x[1] and
  // padded[kMdxTrim - 2] is x[2]. Frames at the edges thus see signal across their whole window.
  for (std::size_t m = 1; m <= kMdxTrim; ++m) {
    padded[kMdxTrim - m] = x[m];
    padded[kMdxTrim + kMdxChunk - 1 + m] = x[kMdxChunk - 1 - m];
  }
  const auto w = hann_window_7680();
  std::vector<float> out(2 * kMdxPlane);
  float* time = fft.time();
  const float* freq = fft.freq();
  for (std::size_t t = 0; t < kMdxFrames; ++t) {
    const float* frame = padded.data() + kMdxHop * t;
    for (std::size_t k = 0; k < kMdxFft; ++k) time[k] = frame[k] * w[k];
    fft.forward();
    for (std::size_t b = 0; b < kMdxBins; ++b) {
      out[2 * (b * kMdxFrames + t)] = freq[2 * b];
      out[2 * (b * kMdxFrames + t) + 1] = freq[2 * b + 1];
    }
  }
  return out;
}

// Adds up the overlapping inverse transforms of the frames. The window was applied on the way in
// and is applied again here, so each sample's sum carries the squared windows, which `wsum`
// collects for the division at the end.
Result<std::vector<float>> istft_chunk(std::span<const float> re, std::span<const float> im, MdxFft& fft) {
  if (re.size() < kMdxPlane || im.size() < kMdxPlane || !fft.ok())
    return fail("iSTFT IRFFT: expected planes of 3072 x 256 values");
  const std::size_t total = kMdxChunk + 2 * kMdxTrim;
  std::vector<float> acc(total, 0.0f), wsum(total, 0.0f);
  const auto w = hann_window_7680();
  float* time = fft.time();
  float* freq = fft.freq();
  constexpr std::size_t half = kMdxFft / 2 + 1;
  for (std::size_t t = 0; t < kMdxFrames; ++t) {
    for (std::size_t b = 0; b < kMdxBins; ++b) {
      freq[2 * b] = re[b * kMdxFrames + t];
      freq[2 * b + 1] = im[b * kMdxFrames + t];
    }
    // The planes cover 3072 of the 3841 bins. The rest must be zeroed in every frame, because the
    // inverse transform has overwritten the buffer since the last one.
    std::fill(freq + 2 * kMdxBins, freq + 2 * half, 0.0f);
    // The first and last bins of a real signal's spectrum are purely real, while the model's
    // values for the first need not be.
    freq[1] = 0.0f;
    freq[2 * (half - 1) + 1] = 0.0f;
    fft.inverse();
    float* a = acc.data() + kMdxHop * t;
    float* s = wsum.data() + kMdxHop * t;
    for (std::size_t k = 0; k < kMdxFft; ++k) {
      a[k] += time[k] * kInverseScale * w[k];
      s[k] += w[k] * w[k];
    }
  }
  std::vector<float> out(kMdxChunk);
  // Starting at kMdxTrim drops the mirrored lead-in that stft_chunk added, so out[i] lines up with
  // sample i of the chunk.
  for (std::size_t i = 0; i < kMdxChunk; ++i) out[i] = acc[kMdxTrim + i] / std::max(wsum[kMdxTrim + i], kFloor);
  return out;
}

namespace {

// resample_linear, stopping with "Transcription was cancelled" within a
// stretch of output samples of `cancel` being set.
Result<std::vector<float>> resample_linear_cancellable(std::span<const float> x, std::uint32_t from, std::uint32_t to,
                                                       const CancelFlag* cancel) {
  const std::uint64_t len = x.size();
  if (len == 0) return std::vector<float>{};
  if (from == to || from == 0) return std::vector<float>(x.begin(), x.end());
  // Multiplying before dividing keeps the length from being rounded early, and even the shortest
  // input yields one sample.
  const std::uint64_t n = std::max<std::uint64_t>(1, len * to / from);
  // The first and last output samples fall on the first and last input samples. Ten samples from
  // 48000 to 24000 Hz give n = 5 and a step of 9 / 4 = 2.25, so the positions read are 0, 2.25,
  // 4.5, 6.75 and 9.
  const double step = n == 1 ? static_cast<double>(len - 1) : static_cast<double>(len - 1) / static_cast<double>(n - 1);
  std::vector<float> out(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kCancelStretch == 0) HX_TRY_STATUS(check_cancelled(cancel));
    const double p = static_cast<double>(i) * step;
    auto q = static_cast<std::uint64_t>(p);
    if (q >= len) q = len - 1;
    const auto f = static_cast<float>(p - static_cast<double>(q));
    const float a = x[q];
    // The last input sample has no right neighbour, so it stands in for one and its value is held.
    const float b = q + 1 < len ? x[q + 1] : a;
    out[i] = (b - a) * f + a;
  }
  return out;
}

}  // namespace

std::vector<float> resample_linear(std::span<const float> x, std::uint32_t from, std::uint32_t to) {
  // Reading the result unchecked relies on a cancel being the only failure the other function can
  // return, and no flag is passed here. A new failure there would need handling here.
  return *resample_linear_cancellable(x, from, to, nullptr);
}

std::vector<float> mix_to_mono(std::span<const float> left, std::span<const float> right) {
  // The shorter channel sets the length; the surplus of the longer one is ignored.
  const std::size_t n = std::min(left.size(), right.size());
  std::vector<float> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = (left[i] + right[i]) * 0.5f;
  return m;
}

namespace {

// "Transcription was cancelled" once the flag is set.
Status check_cancelled(const CancelFlag* cancel) {
  // A null flag stands for a run that cannot be cancelled.
  if (cancel && cancel->is_cancelled()) return fail(ErrorKind::cancelled, kCancelled);
  return ok();
}

// False when HALVEX_VOCALS_CPU or HALVEX_DEMUCS_CPU is exactly "1".
bool vocals_use_directml() {
  // Either variable is enough to force the CPU; another value, such as "true", does not.
  for (const char* name : {"HALVEX_VOCALS_CPU", "HALVEX_DEMUCS_CPU"}) {
    const char* v = std::getenv(name);
    if (v && std::strcmp(v, "1") == 0) return false;
  }
  return true;
}

}  // namespace

bool vocals_session_uses_directml() { return vocals_use_directml() && directml_available(); }

// Names what a newly opened session would use. A run returns the provider stored with the cached
// session instead, which can differ if the environment changed after that session was opened.
std::string vocals_provider() { return vocals_session_uses_directml() ? "directml" : "cpu"; }

Status write_wav_pcm16_mono_16k(const std::filesystem::path& path, std::span<const float> samples,
                                const CancelFlag* cancel) {
  return write_pcm16_wav(path, kOutputRate, 1, [&](const WavSampleSink& put) -> Status {
    for (std::size_t i = 0; i < samples.size(); i += kCancelStretch) {
      HX_TRY_STATUS(check_cancelled(cancel));
      HX_TRY_STATUS(put(samples.subspan(i, std::min(kCancelStretch, samples.size() - i))));
    }
    return ok();
  });
}

Result<StereoAudio> read_isolation_input(const std::filesystem::path& path, const CancelFlag* cancel) {
  // Opened once, without waiting: the WAV reader and FFmpeg both read this
  // descriptor, so a FIFO in the file's place is refused, not waited on.
  auto file = open_media_file(path);
  if (!file) return fail(file.error().context("Failed to open WAV: "));
  auto reader = WavReader::open(*file, path);
  if (!reader) {
    // Not a WAV file: whatever FFmpeg reads, at the model's rate.
    if (reader.error().is(ErrorKind::invalid_input)) {
      // Reached only when the WAV reader blames the input itself. A cancel during decoding keeps
      // its own error, while another decoding failure falls through to the WAV reader's message
      // below.
      auto decoded = decode_audio(*file, path, kMdxRate, 2, cancel);
      if (!decoded && decoded.error().is(ErrorKind::cancelled)) return fail(decoded.error());
      if (decoded) {
        StereoAudio out;
        out.sample_rate = kMdxRate;
        const std::size_t frames = decoded->samples.size() / 2;
        out.left.resize(frames);
        out.right.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
          out.left[i] = decoded->samples[2 * i];
          out.right[i] = decoded->samples[2 * i + 1];
        }
        return out;
      }
    }
    return fail(ErrorKind::invalid_input, "Failed to open WAV: " + reader.error().text);
  }
  const WavFormat layout = reader->format();
  if (layout.channels == 0) return fail(bad_input(kNoChannelsText));
  // Every buffer from here on is sized by the rate: 1 Hz would make each
  // sample 44,100 at the model's rate, 4,000,000,000 Hz the whole input a
  // single frame.
  if (!plausible_sample_rate(layout.sample_rate)) return fail(bad_input("WAV has an invalid sample rate"));
  if (reader->total_frames() == 0) return fail(bad_input(kNoAudioSamplesText));
  // The reader counts only the samples the file holds, so this is bounded
  // by the file's size, whatever its header declares.
  std::vector<float> all;
  all.reserve(static_cast<std::size_t>(reader->total_samples()));
  while (reader->remaining_samples() > 0) {
    HX_TRY_STATUS(check_cancelled(cancel));
    const std::size_t before = all.size();
    if (auto read = reader->read_samples(kCancelStretch, all); !read)
      return fail(ErrorKind::invalid_input, "Failed to read WAV samples: " + read.error().text);
    // A read that succeeds but adds nothing would otherwise repeat forever while the reader still
    // counts samples as remaining.
    if (all.size() == before) break;
  }
  StereoAudio out;
  out.sample_rate = layout.sample_rate;
  if (layout.channels == 1) {
    // Mono input serves as both channels. The copy has to come first, since the move empties the
    // buffer.
    HX_TRY_STATUS(fill_padded(out.left, all, 0, all.size(), cancel));
    out.right = std::move(all);
    return out;
  }
  const std::size_t c = layout.channels;
  // Integer division ignores an incomplete last frame: 20 samples of six channels give 3 frames.
  // Of each frame only the first two channels are used.
  const std::size_t frames = all.size() / c;
  out.left.resize(frames);
  out.right.resize(frames);
  HX_TRY_STATUS(in_stretches(frames, cancel, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      out.left[i] = all[i * c];
      out.right[i] = all[i * c + 1];
    }
  }));
  return out;
}

Result<std::string> run_mdx_isolation(const std::filesystem::path& model_dir, const std::filesystem::path& input,
                                      const std::filesystem::path& output, const RatioCallback& on_progress,
                                      const CancelFlag* cancel) {
  const std::filesystem::path model_path = model_dir / std::string(models::kVocalsModelFile);
  // Comes before the input is read, so an unavailable runtime is reported without first decoding a
  // long recording.
  HX_TRY_STATUS(onnx::ensure_ort_runtime());
  HX_TRY_STATUS(check_cancelled(cancel));
  auto audio = HX_TRY(read_isolation_input(input, cancel));
  // Already at the model's rate, the channels are used as they are.
  const bool at_model_rate = audio.sample_rate == kMdxRate;
  std::vector<float> left = at_model_rate
                                ? std::move(audio.left)
                                : HX_TRY(resample_linear_cancellable(audio.left, audio.sample_rate, kMdxRate, cancel));
  std::vector<float> right =
      at_model_rate ? std::move(audio.right)
                    : HX_TRY(resample_linear_cancellable(audio.right, audio.sample_rate, kMdxRate, cancel));
  // Frees what is left of the input before the model's buffers are allocated; the later stages
  // release theirs in the same way, as each can be very large.
  audio = {};
  HX_TRY_STATUS(check_cancelled(cancel));
  const std::size_t n = std::min(left.size(), right.size());
  left.resize(n);
  right.resize(n);
  // One peak is taken over both channels, so the scaling keeps the balance between left and right.
  float peak = 0.0f;
  for (const auto* ch : {&left, &right})
    HX_TRY_STATUS(in_stretches(n, cancel, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        if (!std::isnan((*ch)[i])) peak = std::max(peak, std::fabs((*ch)[i]));
    }));
  // With a peak of 0.5 the samples are doubled here, and the separated channels are multiplied by
  // 0.5 later to return to the input's level. Silent input is divided by 1e-8 and stays zero.
  const float divisor = std::max(peak, kFloor);
  for (auto* ch : {&left, &right})
    HX_TRY_STATUS(in_stretches(n, cancel, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) (*ch)[i] /= divisor;
    }));

  std::vector<float> sep_left, sep_right;
  std::string provider;
  {
    SessionCache& cache = session_cache();
    // Another run holds the session: wait for it, but a cancel meanwhile
    // ends this run at once, with the cancel's own text.
    std::unique_lock<std::timed_mutex> held(cache.mutex, std::defer_lock);
    while (!held.try_lock_for(kSessionPoll)) HX_TRY_STATUS(check_cancelled(cancel));
    // From here `guard` owns the lock and `held` is empty. The lock lasts to the end of the block,
    // through the whole model run, because the session must not be replaced or dropped while it is
    // in use.
    CacheGuard guard(cache, std::move(held));
    if (cache.poisoned) return fail("Session cache lock poisoned");
    // The path alone decides whether the cached session fits, so a model file replaced under the
    // same path is picked up only after drop_vocals_session.
    if (!cache.entry || cache.entry->model_path.compare(model_path) != 0) {
      auto created = create_session(model_path);
      if (!created) return fail(std::move(created.error()));
      // Reached only with the new session in hand: when create_session fails, the earlier entry
      // stays cached.
      cache.entry.reset();
      cache.entry.emplace(std::move(*created));
    }
    // Copied while the lock is held, since another thread may replace or drop the entry as soon as
    // the block ends.
    provider = cache.entry->provider;
    HX_TRY_STATUS(separate(cache.entry->session, left, right, sep_left, sep_right, on_progress, cancel));
  }
  left = {};
  right = {};
  // Cuts the surplus of the last chunk, so the later stages work on n samples again.
  sep_left.resize(n);
  sep_right.resize(n);
  for (auto* ch : {&sep_left, &sep_right})
    HX_TRY_STATUS(in_stretches(n, cancel, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) (*ch)[i] *= divisor;
    }));
  HX_TRY_STATUS(check_cancelled(cancel));
  // The same average as in mix_to_mono, done in stretches so that a cancel is noticed on long
  // input.
  std::vector<float> mono(n);
  HX_TRY_STATUS(in_stretches(n, cancel, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) mono[i] = (sep_left[i] + sep_right[i]) * 0.5f;
  }));
  sep_left = {};
  sep_right = {};
  std::vector<float> out16 = HX_TRY(resample_linear_cancellable(mono, kMdxRate, kOutputRate, cancel));
  mono = {};
  HX_TRY_STATUS(check_cancelled(cancel));
  // A bare file name has no parent folder to create; an existing folder is not an error.
  if (output.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(output.parent_path(), ec);
    if (ec) return fail("Failed to create output directory: " + ec.message());
  }
  HX_TRY_STATUS(report(on_progress, 0.995));
  HX_TRY_STATUS(write_wav_pcm16_mono_16k(output, out16, cancel));
  // The callback can still end the run with a failure here, although the file has been written.
  HX_TRY_STATUS(report(on_progress, 1.0));
  return provider;
}

// Waits for a running isolation to finish, since that holds the lock throughout. The next run then
// opens the model from disk again.
Status drop_vocals_session() {
  SessionCache& cache = session_cache();
  CacheGuard guard(cache);
  if (cache.poisoned) return fail("Session cache lock poisoned");
  cache.entry.reset();
  return ok();
}

Result<std::string> isolate_vocals(const std::filesystem::path& input, const std::filesystem::path& output,
                                   const RatioCallback& on_progress, const CancelFlag* cancel) {
  auto dir = models::resolve_vocals_model_dir(models::default_vocals_dev_dir());
  if (!dir) return fail(dir.error());
  // Checked before any audio is read, so a model that is not installed gets its own not_found
  // error instead of surfacing later as a failed ONNX load.
  if (!models::vocals_model_files_present(*dir))
    return fail(ErrorKind::not_found,
                "Vocals isolation model is not installed. Download it in transcription settings.");
  return run_mdx_isolation(*dir, input, output, on_progress, cancel);
}

}  // namespace hx::transcription
