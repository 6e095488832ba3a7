#include "transcription/wav_pcm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/os_error.h"

namespace hx::transcription {
namespace {

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool read_exact(std::FILE* f, void* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The extensible format's fields end at byte 40; the plain formats' at 16 or 18.
constexpr std::uint32_t kExtensibleFmtChunk = 40;
constexpr std::uint32_t kMaxFmtChunk = 1024;

}  // namespace

bool is_plain_pcm16_mono(const WavFormat& format, std::uint32_t rate) {
  return format.tag == kFormatPcm && format.format == SampleFormat::Int && format.bits_per_sample == 16 &&
         format.channels == 1 && format.block_align == 2 && format.sample_rate == rate;
}

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  // Opened without waiting, so a FIFO or device in a file's place is refused
  // instead of blocked on; the stream then reads as usual.
  auto file = open_media_file(path);
  if (!file) return fail(std::move(file.error()));
  return open(*file, path);
}

Result<WavReader> WavReader::open(const UniqueFd& file, const std::filesystem::path&) {
  WavReader r;
  // A descriptor of its own, read from the start whatever the caller's
  // position (a duplicate shares it).
  const int fd = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(std::strerror(code));
  }
  r.file_.reset(::fdopen(fd, "rb"));
  if (!r.file_) {
    const int code = errno;
    ::close(fd);
    return fail(std::strerror(code));
  }
  std::FILE* f = r.file_.get();

  std::array<unsigned char, 12> riff{};
  if (!read_exact(f, riff.data(), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0)
    return fail(ErrorKind::invalid_input, "no RIFF tag found");
  if (std::memcmp(riff.data() + 8, "WAVE", 4) != 0) return fail("no WAVE tag found");

  bool have_fmt = false;
  for (;;) {
    std::array<unsigned char, 8> head{};
    if (!read_exact(f, head.data(), head.size())) return fail(have_fmt ? "no data chunk found" : "no fmt chunk found");
    const std::uint32_t size = le32(head.data() + 4);
    if (std::memcmp(head.data(), "fmt ", 4) == 0) {
      // Readers differ in which of two formats they take; a file that
      // declares two is refused rather than read in one of them.
      if (have_fmt) return fail("more than one fmt chunk");
      if (size < 16) return fail("invalid fmt chunk size");
      // The size comes from the file: only the fields of the format are
      // read, and the rest of the chunk (extra bytes some writers add) is
      // skipped. No format needs more than a few dozen bytes.
      if (size > kMaxFmtChunk) return fail("fmt chunk of " + std::to_string(size) + " bytes is larger than any format");
      std::array<unsigned char, kExtensibleFmtChunk> fmt{};
      const std::uint32_t wanted = std::min<std::uint32_t>(size, kExtensibleFmtChunk);
      if (!read_exact(f, fmt.data(), wanted)) return fail("failed to read fmt chunk");
      if (std::fseek(f, static_cast<long>(size - wanted) + static_cast<long>(size % 2), SEEK_CUR) != 0)
        return fail("failed to read fmt chunk");
      std::uint16_t tag = le16(fmt.data());
      r.format_.tag = tag;
      r.format_.block_align = le16(fmt.data() + 12);
      r.format_.channels = le16(fmt.data() + 2);
      r.format_.sample_rate = le32(fmt.data() + 4);
      r.format_.bits_per_sample = le16(fmt.data() + 14);
      if (tag == kFormatExtensible) {
        if (size < 40) return fail("invalid extensible fmt chunk");
        tag = le16(fmt.data() + 24);  // the sub-format's first two bytes name the format
      }
      if (tag == kFormatPcm) {
        r.format_.format = SampleFormat::Int;
        if (r.format_.bits_per_sample == 0 || r.format_.bits_per_sample > 32)
          return fail("unsupported bits per sample " + std::to_string(r.format_.bits_per_sample));
      } else if (tag == kFormatFloat) {
        r.format_.format = SampleFormat::Float;
        if (r.format_.bits_per_sample != 32)
          return fail("unsupported float bits per sample " + std::to_string(r.format_.bits_per_sample));
      } else {
        return fail("unsupported format tag " + std::to_string(tag));
      }
      r.bytes_per_sample_ = (r.format_.bits_per_sample + 7u) / 8u;
      have_fmt = true;
      continue;
    }
    if (std::memcmp(head.data(), "data", 4) == 0) {
      if (!have_fmt) return fail("data chunk before fmt chunk");
      // A length beyond the end of the file (a recording cut short, or a
      // stream written without a final length) reads what is there.
      const long here = std::ftell(f);
      std::uint64_t available = size;
      if (here >= 0 && std::fseek(f, 0, SEEK_END) == 0) {
        const long end = std::ftell(f);
        if (end >= here) available = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(end - here));
        std::fseek(f, here, SEEK_SET);
      }
      r.cut_short_ = available < size;
      r.total_samples_ = available / r.bytes_per_sample_;
      r.remaining_ = r.total_samples_;
      return r;
    }
    // Any other chunk (LIST, fact, …) is skipped, with its pad byte.
    if (std::fseek(f, static_cast<long>(size) + static_cast<long>(size % 2), SEEK_CUR) != 0)
      return fail("failed to skip chunk");
  }
}

Status WavReader::read_samples(std::uint64_t n, std::vector<float>& out) {
  n = std::min(n, remaining_);
  if (n == 0) return ok();
  const std::size_t bps = bytes_per_sample_;
  bytes_.resize(static_cast<std::size_t>(n) * bps);
  const std::size_t got = std::fread(bytes_.data(), 1, bytes_.size(), file_.get());
  if (got < bytes_.size() && std::ferror(file_.get())) return fail(std::strerror(errno));
  const std::size_t samples = got / bps;
  remaining_ = got < bytes_.size() ? 0 : remaining_ - samples;
  const unsigned char* p = bytes_.data();
  const std::size_t base = out.size();
  out.resize(base + samples);
  float* dst = out.data() + base;
  const unsigned bits = format_.bits_per_sample;
  if (format_.format == SampleFormat::Float) {
    std::memcpy(dst, p, samples * sizeof(float));
    return ok();
  }
  const float divisor = bits == 0 ? 1.0f : static_cast<float>(1u << (bits - 1));
  switch (bps) {
    case 1:
      for (std::size_t i = 0; i < samples; ++i) dst[i] = static_cast<float>(static_cast<int>(p[i]) - 128) / divisor;
      break;
    case 2:
      for (std::size_t i = 0; i < samples; ++i)
        dst[i] = static_cast<float>(static_cast<std::int16_t>(le16(p + 2 * i))) / divisor;
      break;
    case 3:
      for (std::size_t i = 0; i < samples; ++i) {
        const unsigned char* s = p + 3 * i;
        std::int32_t v =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(s[0]) << 8 | static_cast<std::uint32_t>(s[1]) << 16 |
                                      static_cast<std::uint32_t>(s[2]) << 24) >>
            8;
        dst[i] = static_cast<float>(v) / divisor;
      }
      break;
    default:
      for (std::size_t i = 0; i < samples; ++i)
        dst[i] = static_cast<float>(static_cast<std::int32_t>(le32(p + 4 * i))) / divisor;
      break;
  }
  return ok();
}

TResult<std::optional<std::vector<float>>> read_wav_chunk_mono(WavReader& reader, std::uint64_t frames) {
  using Out = std::optional<std::vector<float>>;
  if (frames == 0) return Out{};
  const std::uint64_t channels = reader.format().channels;
  // The buffer is sized by what the file still holds, not by the request: a
  // header with an absurd sample rate asks for a huge chunk of a small file.
  const std::uint64_t wanted = channels > 1 ? frames * channels : frames;
  const std::uint64_t to_read = std::min(wanted, reader.remaining_samples());
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(to_read));
  if (auto st = reader.read_samples(to_read, samples); !st)
    return tfail(TranscriptionError::invalid_audio("Failed to read audio: " + st.error().text));
  if (channels <= 1) {
    if (samples.empty()) return Out{};
    return Out(std::move(samples));
  }
  const std::size_t count = samples.size() / channels;
  if (count == 0) return Out{};
  std::vector<float> mono(count);
  const float divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < count; ++i) {
    float sum = -0.0f;
    const float* frame = samples.data() + i * channels;
    for (std::uint64_t c = 0; c < channels; ++c) sum += frame[c];
    mono[i] = sum / divisor;
  }
  return Out(std::move(mono));
}

}  // namespace hx::transcription
