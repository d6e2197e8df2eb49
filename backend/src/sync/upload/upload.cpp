#include "sync/upload/upload.h"

namespace velbrin::sync::upload {

PassResult<UploadStats> run_pass(const std::shared_ptr<db::DbHandle>& db, const config::SyncConfig& cfg,
                                 const keys::UserKeys& user, const keys::DeviceKeys& device) {
  (void)db, (void)user, (void)device;
  if (!cfg.is_active()) return UploadStats{};
  return UploadStats{};
}

}  // namespace velbrin::sync::upload
