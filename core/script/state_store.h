#pragma once
// A typed store of shared values, one per type, that a runtime's operations read their inputs
// from (the engine context, the current print options, ...). Safe to use from any thread.

#include <any>
#include <mutex>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace zembrit::script {

class StateStore {
 public:
  // Puts `value` into the slot of its type, replacing what was there.
  template <class T>
  void put(T value) {
    std::lock_guard lock(mutex_);
    slots_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
  }

  // A copy of the value of type T, or nothing when the slot is empty.
  template <class T>
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(std::type_index(typeid(T)));
    if (it == slots_.end()) return std::nullopt;
    return std::any_cast<const T&>(it->second);
  }

  template <class T>
  bool contains() const {
    std::lock_guard lock(mutex_);
    return slots_.contains(std::type_index(typeid(T)));
  }

  // Removes and returns the value of type T.
  template <class T>
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(std::type_index(typeid(T)));
    if (it == slots_.end()) return std::nullopt;
    std::optional<T> out(std::any_cast<T&&>(std::move(it->second)));
    slots_.erase(it);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> slots_;
};

}  // namespace zembrit::script
