#pragma once
// A body still unread whose source gives it a few bytes a read and notes
// how often it was read through, on which thread, and whether it was let
// go, as the window's reader lets go of its stream.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "core/pending_body.h"

namespace hx::test {

struct PendingReader {
  std::atomic<int> runs{0};  // whole passes: the source reached its end or failed
  std::atomic<std::thread::id> thread{};
  std::atomic<bool> one_thread{true};  // every read came from the same thread
  std::atomic<bool> released{false};

  // A body that gives `bytes` at most `piece` bytes a read, or fails with
  // `reason` when it is not empty.
  PendingBody body(ByteBuffer bytes, std::string reason = {}, std::size_t piece = 2) {
    return PendingBody(
        [this, bytes = std::move(bytes), reason = std::move(reason), piece, at = std::size_t{0},
         held = Held(&released)](std::span<std::uint8_t> into) mutable -> Result<std::size_t> {
          const auto id = std::this_thread::get_id();
          if (at > 0 && thread.load() != id) one_thread = false;
          thread = id;
          if (!reason.empty()) {
            ++runs;
            return fail(ErrorKind::io, reason);
          }
          const std::size_t n = std::min({into.size(), piece, bytes.size() - at});
          std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
          at += n;
          if (n == 0) ++runs;
          return n;
        },
        1);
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
