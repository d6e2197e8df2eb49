// Attachment object upload and fetch of the tick, on the attachment passes. The blobs live in the
// folder that holds the database file.
#include "sync/worker/steps.h"

#include "attachments/backfill/objects.h"

namespace velbrin::sync::worker::steps {

namespace backfill = attachments::backfill;

// Answers only whether the list of waiting uploads is non-empty; a failed lookup is returned as an
// error and not as false.
Result<bool> pending_object_upload(db::DbHandle& db, std::int64_t now_ms) {
  auto todo = backfill::pending_object_upload(db, now_ms);
  if (!todo) return fail(todo.error());
  return !todo->empty();
}

Result<std::uint64_t> upload_objects(db::DbHandle& db, const std::filesystem::path& folder,
                                     const config::SyncConfig& cfg, const keys::DeviceKeys& device,
                                     const keys::UserKeys& user, op_log::OpLogEngine& engine,
                                     const std::atomic<bool>* stop) {
  // A configuration without a relay or user is no error but a pass with nothing done. The check
  // must come before both optionals are dereferenced below.
  if (!cfg.relay_url || !cfg.user_id) return std::uint64_t{0};
  auto n = backfill::upload_objects(db, folder, *cfg.relay_url, *cfg.user_id, device, user, engine, stop);
  if (!n) return fail(n.error());
  // The count is clamped before the cast: a value of -1 would otherwise turn into
  // 18446744073709551615 uploads.
  return static_cast<std::uint64_t>(*n > 0 ? *n : 0);
}

Result<bool> pending_object_fetch(db::DbHandle& db) {
  auto todo = backfill::pending_object_fetch(db);
  if (!todo) return fail(todo.error());
  return !todo->empty();
}

// Follows the same rules as upload_objects for a missing relay or user and for the count, but
// needs no op-log engine.
Result<std::uint64_t> fetch_objects(db::DbHandle& db, const std::filesystem::path& folder,
                                    const config::SyncConfig& cfg, const keys::DeviceKeys& device,
                                    const keys::UserKeys& user, const std::atomic<bool>* stop) {
  if (!cfg.relay_url || !cfg.user_id) return std::uint64_t{0};
  auto n = backfill::fetch_objects(db, folder, *cfg.relay_url, *cfg.user_id, device, user, stop);
  if (!n) return fail(n.error());
  return static_cast<std::uint64_t>(*n > 0 ? *n : 0);
}

}  // namespace velbrin::sync::worker::steps
