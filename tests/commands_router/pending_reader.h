#pragma once
// A body still unread whose reader notes how often and on which thread it
// ran, and whether it was let go, as the window's reader lets go of its
// stream.

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "core/pending_body.h"

namespace hx::test {

struct PendingReader {
  std::atomic<int> runs{0};
  std::atomic<std::thread::id> thread{};
  std::atomic<bool> released{false};

  // A body that gives `bytes`, or fails with `reason` when it is not empty.
  PendingBody body(ByteBuffer bytes, std::string reason = {}) {
    return PendingBody(
        [this, bytes = std::move(bytes), reason = std::move(reason), held = Held(&released)]() -> Result<ByteBuffer> {
          ++runs;
          thread = std::this_thread::get_id();
          if (!reason.empty()) return fail(ErrorKind::io, reason);
          return bytes;
        });
  }

 private:
  // Sets its flag when the reader holding it is destroyed.
  struct Held {
    explicit Held(std::atomic<bool>* flag) : flag(flag) {}
    Held(Held&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (flag) *flag = true;
    }
    std::atomic<bool>* flag;
  };
};

}  // namespace hx::test
