// Snapshots of the shared tables: publishing one now and then, starting a joining device from the
// newest one, and the join record that clears blank placeholder pages first.
//
//   auto published = snapshot::publish(db, cfg, user, device);          // true when one went up
//   auto cursor = snapshot::bootstrap(db, cfg, user, device, engine);   // first pull only
//   auto removed = snapshot::record_join(db, relay, device, uid, did, now_ms, true);
//
// The record itself (capture, JSON, gzip, decode) is sync/wire/snapshot. Log target
// velbrin_lib::sync::snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "db/sqlite.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/config/sync_config.h"
#include "sync/upload/error/pass_error.h"
#include "sync/keys.h"
#include "sync/wire/snapshot.h"

namespace velbrin::sync::snapshot {

using config::SyncConfig;
using upload::SyncPassError;

// A received row whose merge has failed this many times is given up: the replay no longer tries
// it and snapshots no longer wait for it.
inline constexpr std::int64_t kMaxMergeAttempts = 20;

// Publishes a snapshot when one is due: active, nothing unsent, no received row holding a merge
// failure, and the cursor 50 or more past the last one published. True when one went up.
[[nodiscard]] Result<bool> publish(db::DbHandle& db, const SyncConfig& cfg, const keys::UserKeys& user,
                                   const keys::DeviceKeys& device);

// On a device at cursor 0 that holds no writing: applies the newest snapshot and answers its
// user_seq. Nothing when there is none or it cannot be used (the pull replays operations then).
[[nodiscard]] std::expected<std::optional<std::int64_t>, SyncPassError> bootstrap(db::DbHandle& db,
                                                                                  const SyncConfig& cfg,
                                                                                  const keys::UserKeys& user,
                                                                                  const keys::DeviceKeys& device,
                                                                                  op_log::OpLogEngine& engine);

struct Applied {
  std::uint64_t rows = 0;
  // The largest row stamp written (applied_hlc_ts and per-field stamps), for the clock.
  std::int64_t max_stamp = 0;
};
// Writes a decoded snapshot in one transaction (caller holds the lock): placeholders cleared,
// rows inserted (local rows win), search rows and references rebuilt, cursor set. With an engine,
// the clock is raised to the snapshot's stamps and the removal of each placeholder whose creation
// had already left this device, and that the snapshot does not bring back, is recorded as a
// blank-page tombstone in the same transaction: the devices holding that creation remove the
// page too, and every device ends with the same pages.
[[nodiscard]] Result<Applied> apply(db::Connection& conn, const wire::Snapshot& snap,
                                    op_log::OpLogEngine* engine = nullptr);

// The join record of an enrolment; answers the number of blank placeholder pages removed. With an
// engine, the removal of a placeholder whose creation had already left this device is recorded
// as in apply.
[[nodiscard]] Result<std::uint64_t> record_join(db::DbHandle& db, std::string_view relay_url,
                                                const keys::DeviceKeys& device, std::string_view user_id,
                                                std::string_view device_id, std::int64_t enrolled_at_ms,
                                                bool enable, op_log::OpLogEngine* engine = nullptr);

[[nodiscard]] bool relay_has_history(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id);
// Nothing when the device holds writing, else the ids of its pages (all blank placeholders).
[[nodiscard]] Result<std::optional<std::vector<std::string>>> blank_placeholder_pages(const db::Connection& conn);
// Inside the caller's transaction; answers the number of pages removed.
[[nodiscard]] Result<std::uint64_t> clear_blank_placeholders(const db::Connection& conn);
struct ClearedPlaceholders {
  std::uint64_t removed = 0;
  // The removed pages that the relay holds operations of (or may: an upload in flight), whether
  // this device sent them or received them: the other devices know these pages.
  std::vector<std::string> known_elsewhere;
};
[[nodiscard]] Result<ClearedPlaceholders> clear_blank_placeholders_noting_known(const db::Connection& conn);
// Records a blank-page tombstone for each page of `ids` that the pages table does not hold,
// inside the caller's transaction; answers how many were recorded.
[[nodiscard]] Result<std::uint64_t> record_placeholder_removals(const db::Connection& conn,
                                                                op_log::OpLogEngine& engine,
                                                                const std::vector<std::string>& ids);
[[nodiscard]] bool is_blank_document(const std::optional<std::string>& content_json);

}  // namespace velbrin::sync::snapshot
