// Putting a device into sync: storing an account identity from the recovery phrase, enrolling it
// at the relay with a token, and the phrase enrolments that do both in one step. Every body runs
// on the blocking pool and holds the database lock only for its local reads and writes.
//
//   auto ids = commands::phrase_enroll(db, engine, slot, {.phrase = p, .relay_url = u, .label = l},
//                                      commands::EnrollMode::Recover);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/handle.h"
#include "dispatch/value.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::sync::commands {

struct EnrollResult {
  std::string user_id;
  std::string device_id;
  dispatch::Value to_json() const { return dispatch::Value{{"user_id", user_id}, {"device_id", device_id}}; }
};

// A single-user relay (self), a new account on a multi-user relay (init), or a device brought back
// into an existing account there (recover).
enum class EnrollMode { SelfEnroll, Init, Recover };

struct PhraseArgs {
  std::string_view phrase;
  std::string_view relay_url;
  std::string_view label;
};

// Stores the phrase's user keys, a new device identity and the relay URL, without a relay call,
// then restarts the worker. Replacing another account's keys resets the op-log state.
[[nodiscard]] Result<void> sync_setup(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                                      config::WorkerSlot& slot, std::string_view phrase, std::string_view relay_url);

// Enrols the stored identity with an enrolment token; the worker finds the enrolment on its next tick.
[[nodiscard]] Result<EnrollResult> sync_enroll(db::DbHandle& db, std::string_view token, std::string_view label);

// The phrase enrolments. Nothing is stored before the relay accepted the device: a refusal leaves
// the previous set-up as it was.
[[nodiscard]] Result<EnrollResult> phrase_enroll(const std::shared_ptr<db::DbHandle>& db,
                                                 const op_log::SharedEngine& engine, config::WorkerSlot& slot,
                                                 const PhraseArgs& args, EnrollMode mode);

}  // namespace velbrin::sync::commands
