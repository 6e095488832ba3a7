/*
 * Fetches one file over the network into a temporary file beside its destination, hashes the bytes
 * while they are written, and renames the result into place after the checks pass. Control stays
 * in one function, which hands two callbacks to the fetch call: the first opens the temporary file
 * and sends the opening event, the second writes, hashes and counts each chunk. These share the
 * descriptor, the byte counts and a slot for the precise error, which the code after the fetch
 * turns into cleanup and a closing event. Hashing runs on a second thread fed through a bounded
 * ring. Tags built from the process id let a later download recognise abandoned temporary files
 * and remove them first.
 */
#include "infra/model_cache/download.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/ascii.h"
#include "core/regular_file.h"
#include "core/utf8.h"
#include "infra/model_cache/fetch.h"

namespace hx::infra::model_cache {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kProgressStep = 512 * 1024;
constexpr std::size_t kHashChunk = 65536;

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Null when the context cannot be allocated, so callers test the result before hashing.
Digest new_digest() {
  Digest d(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (d) EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr);
  return d;
}

// Ends the context, which takes no more bytes afterwards. Each byte gives two characters, high
// half first: 0xA7 becomes "a7", and the 32 bytes of SHA-256 become 64 characters.
std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    s.push_back(hex[out[i] >> 4]);
    s.push_back(hex[out[i] & 15]);
  }
  return s;
}

// SHA-256 of a byte stream, computed on a thread of its own so that hashing
// overlaps with receiving and writing. The bytes pass through a fixed ring of
// 16 slots of 512 KiB (8 MiB, enough to ride out a hashing thread that is
// scheduled late), each handed over when full; a producer that runs
// ahead waits for a free slot.
class BackgroundDigest {
 public:
  BackgroundDigest() : digest_(new_digest()), slots_(kSlots) {
    // The buffers get their full size before the thread starts, so neither side reallocates one
    // while the other may be reading it.
    for (auto& s : slots_) s.bytes.resize(kSlotBytes);
    thread_ = std::thread([this] { run(); });
  }
  // Stops the thread; the digest of an abandoned transfer is not wanted.
  ~BackgroundDigest() { (void)finish(); }
  // The thread holds `this`, so the object has to stay at one address.
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // False when no digest context could be made. The thread still drains the ring then, so update()
  // does not block forever, but finish() gives an empty string.
  bool valid() const { return digest_ != nullptr; }

  // Called from one producer thread, and not after finish(), when nothing empties the ring any
  // more. A 700 KiB span fills and hands over one 512 KiB slot, then leaves 188 KiB in the next,
  // which stays open for the following call.
  void update(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (!open_) {
        std::unique_lock lock(mutex_);
        // With all 16 slots waiting to be hashed, the producer sleeps here until the hashing
        // thread frees one; this bounds the memory used.
        space_.wait(lock, [&] { return filled_ < kSlots; });
        // The next slot after the filled ones: first_ 14 and filled_ 3 give 17 % 16 = 1. Hashing a
        // slot raises first_ and lowers filled_ together, so this index stays right while the slot
        // is being filled.
        open_ = &slots_[(first_ + filled_) % kSlots];
        open_->size = 0;
      }
      // The open slot is not counted yet: only this thread touches it.
      const std::size_t n = std::min(bytes.size(), kSlotBytes - open_->size);
      std::memcpy(open_->bytes.data() + open_->size, bytes.data(), n);
      open_->size += n;
      bytes = bytes.subspan(n);
      if (open_->size == kSlotBytes) hand_over();
    }
  }

  // The hexadecimal digest of everything given to update().
  std::string finish() {
    // The last slot is usually only partly full and has not been counted yet; without this its
    // bytes would be missing from the digest.
    if (open_ && open_->size > 0) hand_over();
    {
      std::lock_guard lock(mutex_);
      // A second call, such as the destructor's after an explicit finish(), returns the stored
      // text and neither joins the thread nor finalises the context again.
      if (finished_) return hex_;
      finished_ = true;
      ready_.notify_one();
    }
    // The thread drains the ring before it ends, so after the join the context holds all the bytes
    // and this thread may use it without the lock.
    thread_.join();
    if (digest_) hex_ = finish_hex(digest_.get());
    return hex_;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kSlotBytes = 512 * 1024;
  struct Slot {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
  };

  // Counting the slot under the lock is what passes its contents to the hashing thread; from here
  // the producer must not touch it.
  void hand_over() {
    std::lock_guard lock(mutex_);
    open_ = nullptr;
    ++filled_;
    ready_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return filled_ > 0 || finished_; });
      // Woken with nothing filled means finished_ is set. Testing filled_ rather than finished_
      // lets slots queued before the end still be hashed.
      if (filled_ == 0) return;
      Slot& slot = slots_[first_];
      // Hashing runs without the lock so the producer can go on filling other slots. This slot is
      // still counted in filled_, so the producer cannot pick it for reuse until the count drops
      // below.
      lock.unlock();
      if (digest_) EVP_DigestUpdate(digest_.get(), slot.bytes.data(), slot.size);
      lock.lock();
      first_ = (first_ + 1) % kSlots;
      --filled_;
      space_.notify_one();
    }
  }

  Digest digest_;
  std::vector<Slot> slots_;
  // Guards first_, filled_ and finished_. Slot contents need no lock: they belong to the producer
  // until counted in filled_, then to the hashing thread until uncounted.
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::size_t first_ = 0, filled_ = 0;
  Slot* open_ = nullptr;  // being filled by the producer
  bool finished_ = false;
  std::string hex_;
  std::thread thread_;
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A write may take only part of the buffer, so the loop goes on with the rest, and a call
// interrupted by a signal is repeated. A result of zero is an error, since retrying it could loop
// forever.
Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

// Absent optionals are written as null rather than left out, so the object has the same five keys
// in every event.
json::Json model_download_payload_json(const ModelDownloadPayload& p) {
  json::Json o = json::Json::object();
  o["path"] = p.path;
  o["received"] = p.received;
  o["total"] = p.total ? json::Json(*p.total) : json::Json(nullptr);
  o["done"] = p.done;
  o["error"] = p.error ? json::Json(*p.error) : json::Json(nullptr);
  return o;
}

void emit_model_download_event(platform::EventSink& events, const ModelDownloadPayload& payload) noexcept {
  try {
    events.emit(kModelDownloadEvent, model_download_payload_json(payload));
  } catch (...) {
    // Progress is advisory; the transfer goes on without it.
  }
}

}  // namespace

void emit_model_download_progress(platform::EventSink& events, std::string path, std::uint64_t received,
                                  std::optional<std::uint64_t> total, bool done,
                                  std::optional<std::string> error) noexcept {
  try {
    emit_model_download_event(events, ModelDownloadPayload{std::move(path), received, total, done, std::move(error)});
  } catch (...) {}
}

// The atomic counter separates threads of one process and the process id separates processes:
// "4321-0", then "4321-1". The counter restarts at 0 with the program.
std::string unique_file_tag() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

bool tag_is_left_over(std::string_view tag) {
  const auto dash = tag.find('-');
  // Digits, one dash, digits: "4321-7" passes; "-7", "4321-" and "1-2-3" do not. At most nine
  // digits before the dash keep the number within a 32-bit pid_t, so the conversion below cannot
  // overflow or throw for its range.
  const bool digits = dash != std::string_view::npos && dash > 0 && dash <= 9 && dash + 1 < tag.size() &&
                      tag.find_first_not_of("0123456789-") == std::string_view::npos &&
                      tag.find('-', dash + 1) == std::string_view::npos;
  if (!digits) return false;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(tag.substr(0, dash))));
  // Another process's work is left while that process lives.
  return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

bool same_digest(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

fs::path temporary_download_path(const fs::path& destination, std::string_view tag) {
  const std::string found = destination.extension().string();
  // A missing extension, or one that is not valid UTF-8, becomes a single dot. With tag "12-0",
  // "model.onnx" gives "model.12-0.onnx.part" and "tokens" gives "tokens.12-0..part".
  const std::string ext = found.empty() || !utf8::valid(found) ? std::string(1, '.') : found;
  const std::string stem = destination.stem().string();
  std::string name = tag.empty() ? fmt::format("{}{}.part", stem, ext) : fmt::format("{}.{}{}.part", stem, tag, ext);
  return destination.parent_path() / name;
}

namespace {

// Removes the temporary files of `destination` that no download is writing
// any more: the untagged form, those of this process, and those of a process
// that has ended (a killed download leaves its file). Files of a running
// process and every other file stay.
void remove_stale_partial_downloads(const fs::path& destination) {
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  const fs::path untagged = temporary_download_path(destination, "");
  // "<stem>.<pid>-<n><ext>.part": the prefix and suffix around the tag.
  const std::string marker = "\x01";
  // Building a name with a marker for the tag and cutting it there keeps this search in step with
  // temporary_download_path. For "model.onnx" the prefix is "model." and the suffix ".onnx.part".
  const std::string pattern = temporary_download_path(destination, marker).filename().string();
  const auto at = pattern.find(marker);
  const std::string prefix = pattern.substr(0, at), suffix = pattern.substr(at + marker.size());
  std::error_code ec;
  // An unreadable folder or a failed step ends the loop quietly; the cleanup does not stop the
  // download.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool stale = name == untagged.filename().string();
    // The strict length test leaves at least one character for the tag and keeps prefix and suffix
    // from overlapping, so the subtraction below cannot wrap around.
    if (!stale && name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
      stale = tag_is_left_over(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    }
    std::error_code type_ec;
    if (stale && it->is_regular_file(type_ec)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace

Result<std::string> sha256_file(const fs::path& path) {
  // The one safe open: a FIFO or device in a model file's place is refused
  // at once instead of waited on.
  auto opened = open_regular_file(path, O_RDONLY, LinkPolicy::follow);
  if (!opened) {
    // A folder opens but cannot be read: that is a failed hash, as where
    // the system lets the open through.
    struct stat st {};
    const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return fail(opened.error().context(folder ? "Cannot hash file: " : "Cannot read file: "));
  }
  // Ownership leaves the wrapper here, so every return below has to close the descriptor itself.
  const int fd = opened->release();
  Digest d = new_digest();
  if (!d) {
    ::close(fd);
    return fail("Cannot hash file: out of memory");
  }
  std::array<std::uint8_t, kHashChunk> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may change errno.
      int err = errno;
      ::close(fd);
      return fail(fmt::format("Cannot hash file: {}", errno_text(err)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(d.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return finish_hex(d.get());
}

// Failures before the temporary file is open are returned without an event. Once the opening event
// is out, each handled outcome sends a closing one with `done` true.
std::expected<void, DownloadError> download_file(platform::EventSink& events, const DownloadRequest& r) {
  auto failure = [](DownloadFailure kind, std::string text) {
    return std::unexpected(DownloadError{kind, std::move(text)});
  };
  if (r.destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(r.destination.parent_path(), ec);
    if (ec) return failure(DownloadFailure::Local, fmt::format("Cannot create download dir: {}", ec.message()));
  }
  if (auto s = check_fetch_address(r.address); !s)
    return failure(DownloadFailure::Local, fmt::format("HTTP client error: {}", s.error().text));

  remove_stale_partial_downloads(r.destination);
  const fs::path temp = temporary_download_path(r.destination, unique_file_tag());
  int fd = -1;
  BackgroundDigest digest;
  std::uint64_t received = 0, reported = 0;
  std::optional<std::uint64_t> total;
  bool started = false;
  // A failure after the start: the temporary file goes, the last event tells.
  std::optional<DownloadError> late;

  auto progress = [&](bool done, std::optional<std::string> error) {
    emit_model_download_event(events, ModelDownloadPayload{r.progress_path, received, total, done, std::move(error)});
  };
  // Resetting fd makes a second call harmless, and a failed removal is ignored so that it does not
  // hide the error being reported.
  auto drop_temp = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ec;
    fs::remove(temp, ec);
  };

  FetchHandlers handlers;
  handlers.on_head = [&](const FetchHead& head) -> Status {
    if (head.status < 200 || head.status > 299)
      return fail(fmt::format("Download failed ({}): HTTP {}", r.address, head.status_text));
    // The caller's expected size wins over the server's length; with neither, events carry a null
    // total.
    total = r.expected_size ? r.expected_size : head.content_length;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      late = DownloadError{DownloadFailure::Local, fmt::format("Cannot create download file: {}", errno_text(errno))};
      return fail(late->to_error());
    }
    if (!digest.valid()) {
      late = DownloadError{DownloadFailure::Local, "Cannot create download file: out of memory"};
      drop_temp();
      return fail(late->to_error());
    }
    // Set only once both the file and the digest are ready; the code after fetch() uses it to
    // decide whether a closing event is due.
    started = true;
    progress(false, std::nullopt);
    return ok();
  };
  handlers.on_chunk = [&](std::span<const std::uint8_t> bytes) -> Status {
    // A body longer than the published size is cut off at once rather than
    // written out in full.
    if (r.expected_size && received + bytes.size() > *r.expected_size) {
      late = DownloadError{DownloadFailure::Mismatch, fmt::format("Download incomplete ({}): {}/{} bytes", r.address,
                                                                  received + bytes.size(), *r.expected_size)};
      return fail(late->to_error());
    }
    if (auto s = write_all(fd, bytes); !s) {
      late = DownloadError{DownloadFailure::Local, fmt::format("Download write failed: {}", s.error().text)};
      return fail(late->to_error());
    }
    digest.update(bytes);
    received += bytes.size();
    // Measured from the last event, not from fixed marks: chunks of 300 KiB give events at 600 KiB
    // and 1200 KiB.
    if (received - reported >= kProgressStep) {
      progress(false, std::nullopt);
      reported = received;
    }
    return ok();
  };

  auto head = fetch(r.address, handlers);
  if (!head) {
    if (!started) {
      // Status, client and temporary-file failures come before the first event.
      if (late) return std::unexpected(*late);
      // A failure of the client itself counts as local; anything else here, a non-2xx status
      // included, counts as an unreachable server.
      auto kind = head.error().kind == FetchFailure::Client ? DownloadFailure::Local : DownloadFailure::Unreachable;
      std::string text = head.error().kind == FetchFailure::Client
                             ? fmt::format("HTTP client error: {}", head.error().text)
                         : head.error().kind == FetchFailure::Handler
                             ? head.error().text
                             : fmt::format("Download failed ({}): {}", r.address, head.error().text);
      return failure(kind, std::move(text));
    }
    drop_temp();
    // An error recorded by a callback is preferred, since it keeps its kind; otherwise the
    // transfer itself broke off.
    DownloadError e = late ? *late
                           : DownloadError{DownloadFailure::Unreachable,
                                           fmt::format("Download interrupted ({}): {}", r.address, head.error().text)};
    progress(true, e.text);
    return std::unexpected(std::move(e));
  }

  auto finish_failed = [&](DownloadError e) -> std::expected<void, DownloadError> {
    drop_temp();
    progress(true, e.text);
    return std::unexpected(std::move(e));
  };
  // Closing can report a write error that earlier writes did not, so it is checked before the file
  // is accepted. fd is cleared on both paths so that drop_temp does not close the number again.
  if (::close(fd) != 0) {
    fd = -1;
    return finish_failed({DownloadFailure::Local, fmt::format("Download write failed: {}", errno_text(errno))});
  }
  fd = -1;
  // Catches a short body; a longer one was already stopped in on_chunk.
  if (r.expected_size && received != *r.expected_size)
    return finish_failed({DownloadFailure::Mismatch,
                          fmt::format("Download incomplete ({}): {}/{} bytes", r.address, received, *r.expected_size)});
  // finish() waits for the hashing thread to catch up. Without an expected digest the result is
  // not needed, and the destructor ends the thread.
  if (r.expected_sha256 && !same_digest(digest.finish(), *r.expected_sha256))
    return finish_failed({DownloadFailure::Mismatch, fmt::format("Download checksum mismatch ({})", r.address)});
  std::error_code ec;
  // Both names are in one folder, so the rename replaces an existing destination in one step and
  // readers see either the old file or the complete new one.
  fs::rename(temp, r.destination, ec);
  if (ec) {
    std::string text = fmt::format("Download rename failed: {}", ec.message());
    drop_temp();
    progress(true, text);
    return failure(DownloadFailure::Local, std::move(text));
  }
  progress(true, std::nullopt);
  return {};
}

// The same download for callers that need just a Status; the failure kind survives only as the
// error kind chosen by to_error().
Status download_to_file(platform::EventSink& events, const std::string& address, const fs::path& destination,
                        const std::string& progress_path, std::optional<std::uint64_t> expected_size,
                        std::optional<std::string> expected_sha256) {
  auto r = download_file(
      events, DownloadRequest{address, destination, progress_path, expected_size, std::move(expected_sha256)});
  if (!r) return fail(r.error().to_error());
  return ok();
}

}  // namespace hx::infra::model_cache
