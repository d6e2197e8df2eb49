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

#include "sync/worker/worker.h"

namespace velbrin::lib {

// The worker's own record: "sync-pulled", "sync-error", "sync-status-changed", "sync-quota" and
// "sync-revoked", in that field order.
using SyncCallbacks = sync::worker::SyncCallbacks;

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
