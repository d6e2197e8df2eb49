// The transfer of attachment objects: the upload pass seals the local bytes of shared attachments
// under the current epoch's content key, stores them at the relay and records the reference
// operation; the fetch pass downloads the objects that other devices referenced, opens them,
// checks them against their hash and stores them. The sync worker's tick calls both on every
// turn, the start-up thread once.
//
//   if (auto todo = backfill::pending_object_upload(db, now); todo && !todo->empty())
//     backfill::upload_objects(db, folder, relay_url, user_id, device, user, engine);
//   if (auto todo = backfill::pending_object_fetch(db); todo && !todo->empty())
//     backfill::fetch_objects(db, folder, relay_url, user_id, device, user);
//
// Each pass kind runs at most once at a time in the process: a pass that finds another of its
// kind running answers 0 at once, and the other covers the same rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/records/gc.h"
#include "attachments/records/inline_copy.h"
#include "db/handle.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/keys.h"

namespace velbrin::attachments::backfill {

// The table-level steps the passes share with the commands, under the passes' names too.
using attachments::any_swept;
using attachments::has_committed_inline_copy;
using attachments::rearm_swept_referenced;

struct UploadCandidate {
  std::string blob_hash;
  std::optional<std::string> mime_type;
  std::int64_t size_bytes = 0;
};

struct FetchCandidate {
  std::string blob_hash;
  std::string object_key;
  std::int64_t epoch = 0;
};

struct ObjectPassContext {
  std::string relay_url;
  std::string user_id;
  sync::keys::DeviceKeys device;
  sync::keys::UserKeys user;
};

// Shared rows with local bytes, no object and no pending back-off, smallest first; rows whose
// bytes went out inline in a committed operation are left out.
[[nodiscard]] Result<std::vector<UploadCandidate>> pending_object_upload(db::DbHandle& db, std::int64_t now_ms);

// The number of objects uploaded and recorded, or the selection's error text. Once `stop` is set
// the pass ends: the transfer in flight within about a quarter of a second, and no further object
// is begun. A transfer cut short that way counts no failed attempt.
[[nodiscard]] Result<std::int64_t> upload_objects(db::DbHandle& db, const std::filesystem::path& blob_root,
                                                  std::string_view relay_url, std::string_view user_id,
                                                  const sync::keys::DeviceKeys& device,
                                                  const sync::keys::UserKeys& user, op_log::OpLogEngine& engine,
                                                  const std::atomic<bool>* stop = nullptr);

// One more failed attempt: the next one waits 60 s, doubling up to one hour.
void record_failed_upload(db::DbHandle& db, std::string_view blob_hash, std::int64_t now_ms);

// The wait after n consecutive failures (the upload's table, also used for failed fetches).
[[nodiscard]] std::int64_t retry_delay_ms(std::int64_t n);

// Shared rows without local bytes whose object another device referenced, not swept and not
// waiting after a failed fetch, smallest first.
[[nodiscard]] Result<std::vector<FetchCandidate>> pending_object_fetch(db::DbHandle& db);

// The number of objects fetched, or the selection's (or a poisoned lock's) error text. `stop`
// ends the pass as it ends the upload pass.
[[nodiscard]] Result<std::int64_t> fetch_objects(db::DbHandle& db, const std::filesystem::path& blob_root,
                                                 std::string_view relay_url, std::string_view user_id,
                                                 const sync::keys::DeviceKeys& device,
                                                 const sync::keys::UserKeys& user,
                                                 const std::atomic<bool>* stop = nullptr);

// The relay, account and keys of the start-up passes; none unless sync is on and configured.
[[nodiscard]] std::optional<ObjectPassContext> load_object_context(db::DbHandle& db);

// The process-wide callback told how many objects a fetch pass stored; the first one installed
// stays.
void install_fetched_notifier(std::function<void(std::int64_t)> callback);

// Tests only: forgets the failed-fetch back-off and the once-per-process notices.
void reset_fetch_state_for_tests();

}  // namespace velbrin::attachments::backfill
