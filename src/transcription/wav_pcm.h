#pragma once
// Reading WAV files for the speech engines: the header (PCM integer or IEEE
// float samples, plain or extensible format), then the samples in file order,
// a stretch at a time, mixed to mono floats.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/regular_file.h"
#include "core/result.h"
#include "transcription/records.h"

namespace hx::transcription {

enum class SampleFormat { Int, Float };

// The sample rates audio files carry (telephone speech at 8 kHz down to
// 1 kHz test tones, studio masters up to 768 kHz). A header outside them
// describes no recording, and every consumer would size buffers by it: a
// rate of 1 Hz makes 44,100 samples of every one at 44.1 kHz.
inline constexpr std::uint32_t kMinWavSampleRate = 1000;
inline constexpr std::uint32_t kMaxWavSampleRate = 768000;
inline bool plausible_sample_rate(std::uint32_t rate) { return rate >= kMinWavSampleRate && rate <= kMaxWavSampleRate; }

// What every speech path says of a file without one complete frame (an
// empty data chunk, or more channels than the data holds samples).
inline constexpr const char* kNoAudioSamplesText = "WAV file contains no audio samples";
// What every speech path says of a header that declares no channels.
inline constexpr const char* kNoChannelsText = "Audio has no channels";

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  SampleFormat format = SampleFormat::Int;
  // The header's own format tag (1 plain PCM, 3 plain float, 0xFFFE the
  // extensible format, whose sub-format gives `format`) and its block align.
  std::uint16_t tag = 0;
  std::uint16_t block_align = 0;
};

// A plain PCM header of 16-bit mono samples at `rate` whose block align is
// two bytes: the only layout every engine and the speech library's own
// reader take as it is.
bool is_plain_pcm16_mono(const WavFormat& format, std::uint32_t rate);

class WavReader {
 public:
  // Opens the file and reads its header. The error text says what is wrong
  // ("No such file or directory", "no RIFF tag found", "unsupported format tag 85" …).
  // A FIFO or device in the file's place is refused at once ("Not a regular
  // file: a.wav").
  static Result<WavReader> open(const std::filesystem::path& path);
  // The same over a file already opened: the reader reads its own duplicate
  // of `file` from the start; `path` names it in messages.
  static Result<WavReader> open(const UniqueFd& file, const std::filesystem::path& path);

  const WavFormat& format() const { return format_; }
  // Samples of all channels together.
  std::uint64_t total_samples() const { return total_samples_; }
  std::uint64_t remaining_samples() const { return remaining_; }
  // Complete frames (one sample of every channel) the data holds; 0 without
  // channels.
  std::uint64_t total_frames() const { return format_.channels ? total_samples_ / format_.channels : 0; }
  // The data chunk declares more bytes than the file holds (a recording cut
  // short, a stream written without its final length, or a damaged header).
  bool data_cut_short() const { return cut_short_; }

  // Reads up to `n` samples in file order as floats (integers scaled by
  // 2^(bits − 1), floats unchanged) and appends them to `out`. Stops early at
  // the end of the data.
  Status read_samples(std::uint64_t n, std::vector<float>& out);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file_;
  WavFormat format_;
  std::uint32_t bytes_per_sample_ = 0;
  std::uint64_t total_samples_ = 0;
  std::uint64_t remaining_ = 0;
  bool cut_short_ = false;
  std::vector<unsigned char> bytes_;
};

// Up to `frames` frames as mono floats, each the average of its channels (a
// trailing incomplete frame dropped), or none at the end of the audio or for
// 0 frames. A read failure is InvalidAudio "Failed to read audio: …".
TResult<std::optional<std::vector<float>>> read_wav_chunk_mono(WavReader& reader, std::uint64_t frames);

}  // namespace hx::transcription
