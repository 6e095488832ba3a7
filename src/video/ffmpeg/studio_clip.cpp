#include "video/ffmpeg/studio_clip.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <openssl/evp.h>

#include "core/os_error.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "video/ffmpeg/frames.h"
#include "video/ffmpeg/keyframe.h"
#include "video/ffmpeg/media_input.h"

namespace hx::video::ffmpeg {
namespace {

namespace fs = std::filesystem;

constexpr double kMarginSeconds = 10.0;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) { out += static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xFF : 0); }
}

void append_double_le(std::string& out, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  append_le(out, bits, 8);
}

struct FileTimes {
  std::uint64_t size = 0;
  struct timespec modified {};
};

Result<FileTimes> stat_following_links(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return fail(os_error_text(errno));
  return FileTimes{static_cast<std::uint64_t>(info.st_size), info.st_mtim};
}

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::string> source_fingerprint(const fs::path& file) {
  const FileTimes times = HX_TRY(stat_following_links(file));
  if (times.modified.tv_sec < 0) return fail("second time provided was later than self");
  // Seconds and nanoseconds both fit in 64 bits; their product needs 128.
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(static_cast<std::uint64_t>(times.modified.tv_sec)) * 1000000000u +
      static_cast<std::uint64_t>(times.modified.tv_nsec);

  std::string bytes = utf8::lossy(file.filename().native());
  append_le(bytes, times.size, 8);
  append_le(bytes, static_cast<std::uint64_t>(nanos), 8);
  append_le(bytes, static_cast<std::uint64_t>(nanos >> 64), 8);
  return sha256_hex(bytes);
}

bool is_at_least_as_new(const fs::path& candidate, const fs::path& reference) {
  auto c = stat_following_links(candidate);
  auto r = stat_following_links(reference);
  if (!c || !r) return false;
  if (c->modified.tv_sec != r->modified.tv_sec) return c->modified.tv_sec > r->modified.tv_sec;
  return c->modified.tv_nsec >= r->modified.tv_nsec;
}

bool is_studio_clip_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "clip-studio-";
  constexpr std::string_view kV2 = "v2-";
  constexpr std::string_view kExt = ".mp4";
  if (!name.starts_with(kPrefix) || !name.ends_with(kExt)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.starts_with(kV2)) {
    std::string_view hex = rest.substr(kV2.size());
    if (hex.size() != 64 + kExt.size()) return false;
    hex.remove_suffix(kExt.size());
    for (char c : hex)
      if (!is_hex(c)) return false;
    return true;
  }
  if (rest.size() < kExt.size()) return false;
  rest.remove_suffix(kExt.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first = rest.substr(0, dash);
  const std::string_view second = rest.substr(dash + 1);
  if (first.empty() || second.empty()) return false;
  for (char c : first)
    if (!is_digit(c)) return false;
  for (char c : second)
    if (!is_digit(c)) return false;
  return true;
}

Result<StudioClip> prepare_studio_clip(const fs::path& data_dir, double a, double b) {
  const fs::path trimmed = data_dir / kTrimmedClipFileName;
  if (!is_existing_file(trimmed)) {
    return fail(std::string("Missing ") + kTrimmedClipFileName + " in project data. Finish clip processing first.");
  }

  double duration = -1;  // unknown
  {
    auto opened = open_media_input(trimmed.string());
    if (!opened) return fail("Cannot open video: " + opened.error().text);
    if ((*opened)->duration >= 1) duration = static_cast<double>((*opened)->duration) / 1000000.0;
  }

  // A time that is not a number yields to the other one.
  const double range_start = std::fmin(a, b);
  const double range_end = std::fmax(a, b);
  double clip_end = std::fmax(range_end, 0.0) + kMarginSeconds;
  if (duration >= 0 && duration < clip_end) clip_end = duration;
  const double lookback = std::fmax(std::fmax(range_start, 0.0) - kMarginSeconds, 0.0);

  const double clip_start = HX_TRY(find_keyframe_before(trimmed.string(), lookback));
  const std::string fingerprint = HX_TRY(source_fingerprint(trimmed));
  if (clip_end < lookback) clip_end = lookback;

  std::string key_bytes = fingerprint;
  append_double_le(key_bytes, clip_start);
  append_double_le(key_bytes, clip_end);
  const std::string file_name = "clip-studio-v2-" + sha256_hex(key_bytes) + ".mp4";
  const fs::path clip = data_dir / file_name;

  StudioClip answer{file_name, clip_start, std::fmax(clip_end - clip_start, 0.0), false};
  if (is_existing_file(clip) && is_at_least_as_new(clip, trimmed)) {
    answer.reused = true;
    return answer;
  }

  // Written under a temporary name and renamed, so no reader sees a half
  // written clip; a failed attempt removes its temporary.
  const fs::path temp = data_dir / (file_name + "." + uuid_v4() + ".part.mp4");
  const auto remove_temp = [&] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  if (auto cut = remux_segment(trimmed.string(), clip_start, clip_end, temp.string()); !cut) {
    remove_temp();
    return fail(std::move(cut.error()));
  }
  std::error_code ec;
  fs::rename(temp, clip, ec);
  if (ec) {
    remove_temp();
    return fail("Cannot finalize clip: " + os_error_text(ec));
  }
  return answer;
}

}  // namespace hx::video::ffmpeg
