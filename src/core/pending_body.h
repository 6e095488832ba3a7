#pragma once
// A request body not read yet: a source that gives its bytes piece by
// piece. The web view hands a call's raw body over in this form so that
// the thread that writes the bytes out is the one that reads them in: a
// chunk then stays in the caches of one core instead of being filled by the
// window thread and read again by a worker. A body that is never read (a
// call refused before its handler) is released with its source.
//
// A body is read whole (`read`, into a chunk buffer) or streamed (`read_some`
// into the reader's own buffer, as the positioned writes do: a small buffer
// that stays in the cache between reading a piece and writing it out).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "core/chunk_buffers.h"
#include "core/result.h"

namespace hx {

class PendingBody {
 public:
  // Reads the body's next bytes into `into` (at most its size): how many,
  // 0 at the end, or why it could not. Whatever it holds (a stream, a
  // descriptor) is released when the source is destroyed, on the thread
  // that destroys it.
  using Source = std::move_only_function<Result<std::size_t>(std::span<std::uint8_t> into)>;

  PendingBody() = default;
  // `room`: what a whole read takes first (the announced length and one byte
  // more, to see the end); it doubles as the body fills it.
  explicit PendingBody(Source source, std::size_t room = std::size_t{256} << 10)
      : source_(std::move(source)), room_(room == 0 ? 1 : room) {}
  PendingBody(PendingBody&& other) noexcept : source_(std::exchange(other.source_, nullptr)), room_(other.room_) {}
  PendingBody& operator=(PendingBody&& other) noexcept {
    source_ = std::exchange(other.source_, nullptr);
    room_ = other.room_;
    return *this;
  }

  // Whether some of the body may still be unread.
  explicit operator bool() const { return static_cast<bool>(source_); }

  // The body's next bytes, on the calling thread: how many, 0 at its end
  // (and for no body). The source is let go at the end or at a failure,
  // whose error says the body could not be read and why.
  Result<std::size_t> read_some(std::span<std::uint8_t> into) {
    if (!source_ || into.empty()) return std::size_t{0};
    Result<std::size_t> n = source_(into);
    if (!n || *n == 0) source_ = nullptr;
    if (!n) return fail(read_error(n.error()));
    return n;
  }

  // The rest of the body, whole, in a chunk buffer; the source is let go
  // before answering. Empty bytes when there is none.
  Result<ByteBuffer> read() {
    if (!source_) return ByteBuffer{};
    ByteBuffer bytes = ChunkBuffers::shared().take(room_);
    std::size_t used = 0;
    for (;;) {
      if (used == bytes.size()) bytes.resize(bytes.size() * 2);
      auto n = read_some(std::span<std::uint8_t>(bytes).subspan(used));
      if (!n) {
        ChunkBuffers::shared().give(std::move(bytes));
        return fail(std::move(n.error()));
      }
      if (*n == 0) break;
      used += *n;
    }
    bytes.resize(used);
    return bytes;
  }

  // "Could not read the request body: <reason>", of the reason's kind.
  static Error read_error(const Error& reason) { return reason.context("Could not read the request body: "); }

 private:
  Source source_;
  std::size_t room_ = std::size_t{256} << 10;
};

}  // namespace hx
