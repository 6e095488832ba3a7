#pragma once
// Managed state: one shared value per type, registered once and then handed
// to every command that names it. Registering a type that is already present
// keeps the first value and drops the new one.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace hx::shell {

class StateRegistry {
 public:
  StateRegistry() = default;
  // Moving hands over the values (before the application runs).
  StateRegistry(StateRegistry&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    values_ = std::move(other.values_);
  }
  StateRegistry& operator=(StateRegistry&&) = delete;

  // Returns false (and drops `value`) when a value of this type is present.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The value of this type, or null when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace hx::shell
