/*
 * Builds a studio clip around a chosen range of the project's trimmed file, or reuses one built
 * earlier. The range is widened by a margin, its start is moved back to a key frame, and the
 * result is hashed together with the source's fingerprint into the clip's file name. The same
 * source state and range therefore lead to the same name, and an existing file there is reused
 * when it is no older than the source. Otherwise the range is cut by stream copy into a temporary
 * and renamed.
 */
#include "video/ffmpeg/studio_clip.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <openssl/evp.h>

#include "core/ascii.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "video/ffmpeg/frames.h"
#include "video/ffmpeg/keyframe.h"
#include "video/ffmpeg/media_input.h"

namespace hx::video::ffmpeg {
namespace {

namespace fs = std::filesystem;

// Added on both sides of the requested range, within the limits of the file.
constexpr double kMarginSeconds = 10.0;

// SHA-256 gives 32 bytes, so the text has 64 lowercase digits, the length is_studio_clip_file_name
// demands after "v2-".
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
  // Lowest byte first: 0x0102 over 4 bytes gives 02 01 00 00. Past the eighth byte zeros are
  // written, since shifting a 64-bit value by 64 or more is undefined.
  for (int i = 0; i < bytes; ++i) { out += static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xFF : 0); }
}

// Hashes the exact bit pattern rather than a printed form, so the smallest difference in a time
// yields another name.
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

Result<FileTimes> stat_opened(const UniqueFd& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(os_error_text(errno));
  return FileTimes{static_cast<std::uint64_t>(info.st_size), info.st_mtim};
}

// Equal times count as later: a clip written within the same clock tick as its source still
// passes.
bool is_later_or_same(const struct timespec& candidate, const struct timespec& reference) {
  if (candidate.tv_sec != reference.tv_sec) return candidate.tv_sec > reference.tv_sec;
  return candidate.tv_nsec >= reference.tv_nsec;
}

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

namespace {

// Hashes the file name without its folder, then the size in 8 bytes and the modification time in
// nanoseconds in 16. The content is not read, so the cost does not grow with the file. A time of 2
// s and 5 ns enters as 2000000005. Times before 1970 are refused, because the seconds are
// converted to unsigned. Changing the order or width of these fields changes every clip name.
Result<std::string> fingerprint_of(const FileTimes& times, const fs::path& file) {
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

}  // namespace

Result<std::string> source_fingerprint(const fs::path& file) {
  return fingerprint_of(HX_TRY(stat_following_links(file)), file);
}

Result<std::string> source_fingerprint(const UniqueFd& opened, const fs::path& file) {
  return fingerprint_of(HX_TRY(stat_opened(opened)), file);
}

// A file that cannot be examined makes the answer false, whichever of the two it is.
bool is_at_least_as_new(const fs::path& candidate, const fs::path& reference) {
  auto c = stat_following_links(candidate);
  auto r = stat_following_links(reference);
  if (!c || !r) return false;
  return is_later_or_same(c->modified, r->modified);
}

// Accepts two shapes: "clip-studio-v2-" with exactly 64 hex digits, and "clip-studio-" with two
// digit runs joined by a dash, such as clip-studio-12-34.mp4. A name starting with "v2-" after the
// prefix is never tried as the second shape.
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
      if (!is_ascii_hex_digit(c)) return false;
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
    if (!is_ascii_digit(c)) return false;
  // The split was at the first dash, so a further one lands here and fails: clip-studio-1-2-3.mp4
  // is rejected.
  for (char c : second)
    if (!is_ascii_digit(c)) return false;
  return true;
}

std::string missing_trimmed_clip_text() {
  return std::string("Missing ") + kTrimmedClipFileName + " in project data. Finish clip processing first.";
}

Result<StudioClip> prepare_studio_clip(const fs::path& data_dir, double a, double b) {
  const fs::path trimmed = data_dir / kTrimmedClipFileName;
  // Opened once: the duration, the key frame search, the fingerprint and the
  // cut all read this descriptor, so nothing put in the name's place after
  // this check is ever read or waited on.
  const auto missing = [] { return fail(missing_trimmed_clip_text()); };
  std::error_code ec;
  // The link itself is examined, not its target. Other kinds and failed lookups go on to the open
  // below, which reports its own error.
  const auto kind = fs::symlink_status(trimmed, ec).type();
  if (kind == fs::file_type::not_found || kind == fs::file_type::directory) return missing();
  auto source = open_media_file(trimmed, LinkPolicy::refuse);
  if (!source) {
    // The file can vanish between the check and the open; that gets the same text as a file that
    // was never there.
    if (source.error().is(ErrorKind::not_found)) return missing();
    return fail(std::move(source.error()));
  }
  const std::string name = trimmed.string();

  double duration = -1;  // unknown
  {
    auto opened = open_media_input(*source, name);
    if (!opened) return fail(opened.error().context("Cannot open video: "));
    // The container's duration is in microseconds. Zero and FFmpeg's negative "no value" marker
    // both leave it unknown, and the end is then not clamped.
    if ((*opened)->duration >= 1) duration = static_cast<double>((*opened)->duration) / 1000000.0;
  }

  // A time that is not a number yields to the other one.
  const double range_start = std::fmin(a, b);
  const double range_end = std::fmax(a, b);
  // Times 30 and 12 give the range 12 to 30, so the end becomes 40 and the lookback 2; a 35-second
  // file pulls the end back to 35. If both times are NaN, fmax turns them into 0.
  double clip_end = std::fmax(range_end, 0.0) + kMarginSeconds;
  if (duration >= 0 && duration < clip_end) clip_end = duration;
  const double lookback = std::fmax(std::fmax(range_start, 0.0) - kMarginSeconds, 0.0);

  const double clip_start = HX_TRY(find_keyframe_before(*source, name, lookback));
  const std::string fingerprint = HX_TRY(source_fingerprint(*source, trimmed));
  // A range beyond the file would otherwise end before it begins: 100 to 110 in a 50-second file
  // has lookback 90 but end 50, which is raised to 90.
  if (clip_end < lookback) clip_end = lookback;

  // The start hashed here is the key frame's time, so requests that settle on the same key frame
  // and end share one clip.
  std::string key_bytes = fingerprint;
  append_double_le(key_bytes, clip_start);
  append_double_le(key_bytes, clip_end);
  const std::string file_name = "clip-studio-v2-" + sha256_hex(key_bytes) + ".mp4";
  const fs::path clip = data_dir / file_name;

  StudioClip answer{file_name, clip_start, std::fmax(clip_end - clip_start, 0.0), false};
  // Stays false when either stat fails, which leads to a new cut instead of an error.
  bool fresh = false;
  if (is_existing_file(clip)) {
    const auto clip_times = stat_following_links(clip);
    const auto trimmed_times = stat_opened(*source);
    fresh = clip_times && trimmed_times && is_later_or_same(clip_times->modified, trimmed_times->modified);
  }
  if (fresh) {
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
  if (auto cut = remux_segment(*source, name, clip_start, clip_end, temp.string()); !cut) {
    remove_temp();
    return fail(std::move(cut.error()));
  }
  // Replaces a clip of the same name that was found older than its source.
  fs::rename(temp, clip, ec);
  if (ec) {
    remove_temp();
    return fail("Cannot finalize clip: " + os_error_text(ec));
  }
  return answer;
}

}  // namespace hx::video::ffmpeg
