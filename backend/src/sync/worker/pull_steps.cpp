// The pull-side steps of the tick: the pull pass, the failed-merge replay and snapshot publication.
#include "sync/pull/pull.h"
#include "sync/snapshot/snapshot.h"
#include "sync/worker/steps.h"

namespace velbrin::sync::worker::steps {

// Errors come back as a pass error, not a plain one, because the tick reads both the text and the
// retry delay from it.
upload::PassResult<PullSummary> pull(db::DbHandle& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                                     const keys::DeviceKeys& device, op_log::OpLogEngine& engine,
                                     const std::atomic<bool>* stop) {
  auto r = sync::pull::run_pass(db, cfg, user, device, engine, stop);
  if (!r) return upload::pass_fail(r.error());
  // The values are matched to PullSummary by position. The first five fields share one type, so a
  // swapped pair would compile and only show up as wrong counts.
  return PullSummary{r->batches, r->fetched, r->received, r->dup_skip, r->decrypt_skip, r->bootstrapped};
}

Result<std::uint64_t> replay_failed_merges(db::Connection& conn) { return sync::pull::replay_failed_merges(conn); }

Result<bool> publish_snapshot(db::DbHandle& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                              const keys::DeviceKeys& device) {
  return sync::snapshot::publish(db, cfg, user, device);
}

}  // namespace velbrin::sync::worker::steps
