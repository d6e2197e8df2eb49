// The pull-side steps of the tick while this program is built without the pull pass: nothing
// arrives, nothing is replayed or published.
#include "sync/worker/steps.h"

namespace velbrin::sync::worker::steps {

upload::PassResult<PullSummary> pull(db::DbHandle& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                                     const keys::DeviceKeys& device, op_log::OpLogEngine& engine) {
  (void)db, (void)cfg, (void)user, (void)device, (void)engine;
  return PullSummary{};
}

Result<std::uint64_t> replay_failed_merges(db::Connection& conn) {
  (void)conn;
  return std::uint64_t{0};
}

Result<bool> publish_snapshot(db::DbHandle& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                              const keys::DeviceKeys& device) {
  (void)db, (void)cfg, (void)user, (void)device;
  return false;
}

}  // namespace velbrin::sync::worker::steps
