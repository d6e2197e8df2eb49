/*
 * Keeps one optional key for the process behind a mutex, wiping the old text before a new one
 * moves in and handing readers a copy.
 */
#include "account_lock/unlock_key.h"

#include <sodium.h>

#include <mutex>

namespace velbrin::account_lock {

namespace {

struct Slot {
  std::mutex mu;
  std::optional<std::string> key;
};

Slot& slot() {
  static Slot s;
  return s;
}

void wipe(std::optional<std::string>& k) {
  // Unlike a plain memset just before a release, sodium_memzero is not optimised away.
  if (k && !k->empty()) sodium_memzero(k->data(), k->size());
  k.reset();
}

}  // namespace

void remember_unlock_key(const std::optional<std::string>& key) {
  std::optional<std::string> fresh = key;  // copied before the lock: the slot is held only briefly
  std::lock_guard lk(slot().mu);
  wipe(slot().key);
  slot().key = std::move(fresh);
}

std::optional<std::string> remembered_unlock_key() {
  std::lock_guard lk(slot().mu);
  return slot().key;
}

}  // namespace velbrin::account_lock
