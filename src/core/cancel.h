#pragma once
// A shared cancellation flag: copies refer to the same flag. Long work polls
// it; whoever holds a copy may set it.

#include <atomic>
#include <memory>

namespace hx {

class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const { flag_->store(true, std::memory_order_release); }
  bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }
  bool same_as(const CancelFlag& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace hx
