/*
 * Turns a request for a local file into a complete in-memory answer with status, headers and at
 * most kMaxAnswerBytes of file data. read_file_range takes the size from stat, lets parse_range
 * judge the Range header against it, and settles status and headers before it opens the file.
 * Since an answer may hold less than was asked for, Content-Range tells the client which bytes it
 * got and how many exist.
 */
#include "infra/model_cache/file_range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/regular_file.h"

namespace hx::infra::model_cache {
namespace {

// name must be given in lower case, as only the stored key is lowered. The view points into
// request, which has to outlive it.
std::optional<std::string_view> header(const shell::SchemeRequest& request, std::string_view name) {
  for (const auto& [k, v] : request.headers)
    if (ascii_lower(k) == name) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so n cannot overflow;
  // twenty digits could.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

shell::SchemeResponse text_answer(std::uint16_t status, std::string text) {
  shell::SchemeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body.assign(text.begin(), text.end());
  return r;
}

// The content type for a file name's extension, letter case ignored;
// "application/octet-stream" for any other.
std::string_view content_type_for(const std::filesystem::path& path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".mp4", "video/mp4"},   {".m4v", "video/mp4"},         {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"},  {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},   {".wav", "audio/wav"},         {".ogg", "audio/ogg"},
      {".aac", "audio/aac"},   {".flac", "audio/flac"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/png"},         {".webp", "image/webp"},
      {".gif", "image/gif"},   {".json", "application/json"}, {".wasm", "application/wasm"},
  };
  std::string ext = ascii_lower(path.extension().string());
  for (const auto& [e, type] : types)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace

// Slashes and backslashes are outside the set, so an accepted segment stays one path level. An
// empty segment returns true.
bool check_path_segment(std::string_view segment) {
  if (segment == "." || segment == "..") return false;
  for (char c : segment) {
    bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-';
    if (!fine) return false;
  }
  return true;
}

// range is written only for Partial; with the other verdicts the caller's value is left as it was.
RangeVerdict parse_range(std::optional<std::string_view> value, std::uint64_t size, ByteRange& range) {
  if (!value) return RangeVerdict::Whole;
  std::string_view v = trim(*value);
  if (!v.starts_with("bytes=")) return RangeVerdict::Whole;
  v.remove_prefix(6);
  if (auto comma = v.find(','); comma != std::string_view::npos) v = v.substr(0, comma);
  v = trim(v);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return RangeVerdict::Whole;
  std::string_view a = trim(v.substr(0, dash)), b = trim(v.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix) return RangeVerdict::Whole;
    if (*suffix == 0 || size == 0) return RangeVerdict::Unsatisfiable;
    // A suffix counts from the end of the file: for size 1000, "-200" gives 800 to 999, and
    // "-5000" starts at 0.
    first = *suffix >= size ? 0 : size - *suffix;
    last = size - 1;
  } else {
    auto start = number(a);
    if (!start) return RangeVerdict::Whole;
    std::optional<std::uint64_t> end;
    if (!b.empty()) {
      end = number(b);
      if (!end || *end < *start) return RangeVerdict::Whole;
    }
    // This also catches an empty file, so size - 1 below cannot wrap around.
    if (*start >= size) return RangeVerdict::Unsatisfiable;
    first = *start;
    last = end ? std::min(*end, size - 1) : size - 1;
  }
  // The cut keeps the start and shortens the end: "bytes=0-" on a 20 MiB file gives 0 to 8388607,
  // and a suffix longer than 8 MiB loses its tail.
  last = std::min(last, first + kMaxAnswerBytes - 1);
  range = {first, last};
  return RangeVerdict::Partial;
}

shell::SchemeResponse read_file_range(const shell::SchemeRequest& request, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return text_answer(404, fmt::format("media file not found: {}", errno_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);

  ByteRange range;
  RangeVerdict verdict = parse_range(header(request, "range"), size, range);
  shell::SchemeResponse r;
  r.headers = {{"Content-Type", std::string(content_type_for(path))},
               {"Accept-Ranges", "bytes"},
               {"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Expose-Headers", "Accept-Ranges, Content-Length, Content-Range"}};
  if (verdict == RangeVerdict::Unsatisfiable) {
    r.status = 416;
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    r.headers.emplace_back("Content-Length", "0");
    return r;
  }
  if (verdict == RangeVerdict::Whole) {
    // Without a usable range, a file over the limit is answered as 206 with its first 8 MiB, and
    // Content-Range states the total.
    if (size <= kMaxAnswerBytes) {
      r.status = 200;
      range = {0, size == 0 ? 0 : size - 1};
    } else {
      r.status = 206;
      range = {0, kMaxAnswerBytes - 1};
    }
  } else {
    r.status = 206;
  }
  // Both ends are inclusive, hence the + 1. An empty file is handled apart, because its range of 0
  // to 0 would count as one byte.
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  if (r.status == 206)
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
  r.headers.emplace_back("Content-Length", std::to_string(length));
  // HEAD gets the headers a GET would start from, without the file being opened.
  if (request.method == "HEAD" || length == 0) return r;

  auto opened = open_regular_file(path, O_RDONLY, LinkPolicy::follow);
  if (!opened) return text_answer(500, fmt::format("failed to read media: {}", opened.error().text));
  const int fd = opened->release();
  r.body.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so each pass goes on after the bytes already read.
    ssize_t n = ::pread(fd, r.body.data() + done, length - done, static_cast<off_t>(range.first + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close can overwrite it. A return of 0 means that the file has become
      // shorter since stat, so the announced length cannot be met and the answer becomes a 500.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return text_answer(500,
                         fmt::format("failed to read media: {}", n < 0 ? errno_text(err) : "unexpected end of file"));
    }
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return r;
}

}  // namespace hx::infra::model_cache
