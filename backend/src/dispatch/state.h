// Managed state: the process-wide values that commands declare (the database handle, the op-log
// engine, the worker slot, the pairing sessions, the pending launch actions, the close-to-tray
// flag). Each is registered once, by the start-up hook, and found again by its type.
//
//   registry.manage(std::make_shared<PendingActions>());
//   auto pending = registry.get<PendingActions>();   // nullptr when never registered
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace velbrin::dispatch {

class StateRegistry {
 public:
  // Registers `value` as the one value of type T. A second registration of the same type is
  // ignored and answers false: the first value stays, so references handed out stay valid.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lk(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  template <typename T>
  std::shared_ptr<T> get() const {
    std::shared_lock lk(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace velbrin::dispatch
