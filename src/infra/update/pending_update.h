#pragma once
// `pendingUpdate`: the application's managed state holding the update found
// by the last completed check. A check replaces it (with an update or with
// none); an install takes it out, leaving it empty whatever follows. The
// mutex is held only to read or replace the content, never across a request.

#include <mutex>
#include <optional>
#include <utility>

#include "infra/update/updater.h"

namespace hx::infra::update {

class PendingUpdate {
 public:
  void replace(std::optional<Update> update) {
    std::lock_guard lock(mutex_);
    update_ = std::move(update);
  }

  std::optional<Update> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(update_, std::nullopt);
  }

  bool has_update() const {
    std::lock_guard lock(mutex_);
    return update_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Update> update_;
};

}  // namespace hx::infra::update
