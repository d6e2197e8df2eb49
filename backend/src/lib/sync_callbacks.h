// SyncCallbacks: how the sync worker tells the front end that something changed, without knowing
// anything about windows. Each callback takes nothing, returns nothing, may run on any thread any
// number of times, and owns what it needs (a copy of the event emitter). The worker skips a
// callback that is empty; the shell always fills all five.
//
// Order within one tick: "sync-pulled" then "sync-status-changed" after a success; "sync-error",
// then "sync-quota" when the error mentions quota, then "sync-status-changed" after a failure;
// "sync-revoked" alone when the relay reports this device revoked.
#pragma once

#include <functional>

namespace velbrin::lib {

struct SyncCallbacks {
  std::function<void()> on_pulled;   // "sync-pulled"
  std::function<void()> on_error;    // "sync-error"
  std::function<void()> on_status;   // "sync-status-changed"
  std::function<void()> on_quota;    // "sync-quota"
  std::function<void()> on_revoked;  // "sync-revoked"
};

// Emits one named event with no payload to the front end; never fails, callable from any thread.
using EventEmitter = std::function<void(const char* event)>;

// The five callbacks, each emitting its event through its own copy of `emit`.
inline SyncCallbacks sync_event_callbacks(const EventEmitter& emit) {
  return SyncCallbacks{
      [emit] { emit("sync-pulled"); },
      [emit] { emit("sync-error"); },
      [emit] { emit("sync-status-changed"); },
      [emit] { emit("sync-quota"); },
      [emit] { emit("sync-revoked"); },
  };
}

}  // namespace velbrin::lib
