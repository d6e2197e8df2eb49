// The settings commands: the front end's preferences as text rows of `settings`. Every write is an
// "INSERT OR REPLACE" of the whole row, recorded as a `setting_op` (device-local keys are filtered
// inside op_log::emit_setting_op) and followed by a nudge of the sync worker, all under one hold of
// the database lock.
//
//   auto v = trails::get_setting(db, "canvas_tone");            // std::nullopt when never written
//   trails::set_setting(db, engine, slot, "canvas_tone", "warm");
//
// The synced `account_lock` setting carries the lock passphrase. It is never logged, and once a
// newer `account_lock` operation is recorded the passphrase is scrubbed from the older stored
// payloads of that key (the newest one wins on every device anyway).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::trails {

inline constexpr std::string_view kAccountLockKey = "account_lock";

// "SELECT value FROM settings WHERE key = ?"; no row answers std::nullopt.
[[nodiscard]] Result<std::optional<std::string>> get_setting(db::DbHandle& db, std::string_view key);
[[nodiscard]] Result<void> set_setting(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                       std::string_view key, std::string_view value);
// The stored lock_timeout_minutes as a signed 64-bit decimal; absent or unparsable answers nullopt.
[[nodiscard]] Result<std::optional<std::int64_t>> get_lock_timeout(db::DbHandle& db);
[[nodiscard]] Result<void> set_lock_timeout(db::DbHandle& db, op_log::OpLogEngine& engine,
                                            sync::config::WorkerSlot& slot, std::int64_t minutes);
[[nodiscard]] Result<void> mark_onboarding_complete(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                    sync::config::WorkerSlot& slot);
// True only when onboarding_complete holds exactly "true".
[[nodiscard]] Result<bool> check_onboarding_complete(db::DbHandle& db);
// Sets the close-to-tray flag first (the window's close behaviour changes at once), then stores it.
[[nodiscard]] Result<void> set_close_to_tray(std::atomic<bool>& close_to_tray, db::DbHandle& db,
                                             op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                             bool enabled);

// An optional sign ('+' or '-') and one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::int64_t> parse_i64_decimal(std::string_view s);

}  // namespace velbrin::trails
