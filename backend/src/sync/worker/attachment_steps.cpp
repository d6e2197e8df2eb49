// Attachment object upload and fetch of the tick. These answer "nothing pending" until the
// attachment object passes are wired in here.
#include "sync/worker/steps.h"

namespace velbrin::sync::worker::steps {

Result<bool> pending_object_upload(db::DbHandle& db, std::int64_t now_ms) {
  (void)db, (void)now_ms;
  return false;
}

Result<std::uint64_t> upload_objects(db::DbHandle& db, const std::filesystem::path& folder,
                                     const config::SyncConfig& cfg, const keys::DeviceKeys& device,
                                     const keys::UserKeys& user, op_log::OpLogEngine& engine) {
  (void)db, (void)folder, (void)cfg, (void)device, (void)user, (void)engine;
  return std::uint64_t{0};
}

Result<bool> pending_object_fetch(db::DbHandle& db) {
  (void)db;
  return false;
}

Result<std::uint64_t> fetch_objects(db::DbHandle& db, const std::filesystem::path& folder,
                                    const config::SyncConfig& cfg, const keys::DeviceKeys& device,
                                    const keys::UserKeys& user) {
  (void)db, (void)folder, (void)cfg, (void)device, (void)user;
  return std::uint64_t{0};
}

}  // namespace velbrin::sync::worker::steps
