/*
 * Streams samples of unknown total length into a WAV file: 44 zero bytes go out first, `fill`
 * pushes floats through a sink that converts, appends and counts them, and the finished header
 * then overwrites the zeros. Only after flush, sync and close does the file take its final name.
 * Each error return after the temporary file is created removes that file.
 */
#include "transcription/wav_write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/uuid.h"

namespace hx::transcription {
namespace {

void le16(unsigned char* p, std::uint32_t v) { p[0] = v & 0xFF, p[1] = (v >> 8) & 0xFF; }
void le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::string os_text() { return std::strerror(errno); }

}  // namespace

Status write_pcm16_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                       const std::function<Status(const WavSampleSink&)>& fill) {
  // The temporary file sits in the destination's folder because a rename cannot cross file
  // systems. The UUID keeps two writers of the same path apart.
  const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + "." + uuid_v4() + ".part");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(temp.c_str(), "wb"), std::fclose);
  if (!f) return fail("Failed to create WAV: " + os_text());
  // The message is built before this runs, so closing and removing cannot change the errno it
  // reports.
  auto discard = [&](Error error) -> Status {
    f.reset();
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return fail(std::move(error));
  };
  unsigned char header[44] = {};
  if (std::fwrite(header, 1, sizeof header, f.get()) != sizeof header)
    return discard(Error("Failed to write WAV sample: " + os_text()));
  std::uint64_t data_bytes = 0;
  std::vector<std::int16_t> pcm;
  const WavSampleSink sink = [&](std::span<const float> s) -> Status {
    if (s.empty()) return ok();  // nothing to write (and no buffer to hand to fwrite)
    pcm.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      // NaN is tested first because clamp lets it through and lround has no defined result for it.
      // 0.5 gives 16383.5 and so 16384; -1 gives -32767.
      long v = std::isnan(s[i]) ? 0 : std::lround(std::clamp(s[i], -1.0f, 1.0f) * 32767.0f);
      pcm[i] = static_cast<std::int16_t>(std::clamp(v, -32768L, 32767L));
    }
    if (std::fwrite(pcm.data(), 2, pcm.size(), f.get()) != pcm.size())
      return fail("Failed to write WAV sample: " + os_text());
    data_bytes += 2 * pcm.size();
    return ok();
  };
  // The filler's error keeps its kind (a cancel stays a cancel).
  if (auto filled = fill(sink); !filled) return discard(std::move(filled.error()));
  // The RIFF size field holds 36 + data_bytes in 32 bits, so at most 4294967259 data bytes fit.
  if (data_bytes > 0xFFFFFFFFull - 36) return discard(Error("Failed to finalize WAV: the audio is too long for WAV"));
  std::memcpy(header, "RIFF", 4);
  le32(header + 4, static_cast<std::uint32_t>(36 + data_bytes));
  std::memcpy(header + 8, "WAVEfmt ", 8);
  le32(header + 16, 16);
  le16(header + 20, 1);
  le16(header + 22, channels);
  le32(header + 24, rate);
  le32(header + 28, rate * channels * 2);
  le16(header + 32, channels * 2u);
  le16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  le32(header + 40, static_cast<std::uint32_t>(data_bytes));
  // The sync comes before the rename, so the final name is not given to contents still waiting to
  // reach the disk.
  if (std::fseek(f.get(), 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, f.get()) != sizeof header ||
      std::fflush(f.get()) != 0 || ::fsync(fileno(f.get())) != 0)
    return discard(Error("Failed to finalize WAV: " + os_text()));
  // release() gives up ownership first; otherwise the deleter would close the stream a second
  // time.
  if (std::fclose(f.release()) != 0) {
    f.reset();
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return fail("Failed to finalize WAV: " + os_text());
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail("Failed to finalize WAV: " + ec.message());
  }
  return ok();
}

}  // namespace hx::transcription
