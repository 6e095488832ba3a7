#pragma once
// A request body not read yet: a reader that gives its bytes when run. The
// web view hands a call's raw body over in this form so that the thread
// that writes the bytes out is the one that reads them in; an 8 MiB chunk
// then stays in the caches of one core instead of being filled by the window
// thread and read again by a worker. A body that is never read (a call
// refused before its handler) is released with the reader.

#include <functional>
#include <utility>

#include "core/chunk_buffers.h"
#include "core/result.h"

namespace hx {

class PendingBody {
 public:
  // Gives the whole body, or why it could not be read. Whatever it holds
  // (a stream, a descriptor) is released when the reader is destroyed, on
  // the thread that destroys it.
  using Reader = std::move_only_function<Result<ByteBuffer>()>;

  PendingBody() = default;
  explicit PendingBody(Reader reader) : reader_(std::move(reader)) {}
  PendingBody(PendingBody&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
  PendingBody& operator=(PendingBody&& other) noexcept {
    reader_ = std::exchange(other.reader_, nullptr);
    return *this;
  }

  // Whether there is a body still to read.
  explicit operator bool() const { return static_cast<bool>(reader_); }

  // Runs the reader once, on the calling thread, and lets go of it (and of
  // everything it held) before answering. Empty bytes when there is none.
  Result<ByteBuffer> read() {
    if (!reader_) return ByteBuffer{};
    Reader reader = std::exchange(reader_, nullptr);
    Result<ByteBuffer> bytes = reader();
    reader = nullptr;
    return bytes;
  }

 private:
  Reader reader_;
};

}  // namespace hx
