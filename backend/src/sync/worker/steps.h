// The steps of the tick that other parts of the sync engine provide, behind one narrow interface:
// the pull pass, the failed-merge replay and snapshot publication (pull_steps.cpp), and the
// attachment object upload and fetch (attachment_steps.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "db/handle.h"
#include "op_log/engine.h"
#include "sync/config/sync_config.h"
#include "sync/keys.h"
#include "sync/upload/error/pass_error.h"

namespace velbrin::sync::worker::steps {

struct PullSummary {
  std::uint64_t batches = 0;
  std::uint64_t fetched = 0;
  std::uint64_t received = 0;
  std::uint64_t dup_skip = 0;
  std::uint64_t decrypt_skip = 0;
  bool bootstrapped = false;
};

[[nodiscard]] upload::PassResult<PullSummary> pull(db::DbHandle& db, const config::SyncConfig& cfg,
                                                   const keys::UserKeys& user, const keys::DeviceKeys& device,
                                                   op_log::OpLogEngine& engine, const std::atomic<bool>* stop);
// Under the caller's lock.
[[nodiscard]] Result<std::uint64_t> replay_failed_merges(db::Connection& conn);
// True when a snapshot went up.
[[nodiscard]] Result<bool> publish_snapshot(db::DbHandle& db, const config::SyncConfig& cfg,
                                            const keys::UserKeys& user, const keys::DeviceKeys& device);

// Attachment objects: whether any waits, and the pass.
[[nodiscard]] Result<bool> pending_object_upload(db::DbHandle& db, std::int64_t now_ms);
[[nodiscard]] Result<std::uint64_t> upload_objects(db::DbHandle& db, const std::filesystem::path& folder,
                                                   const config::SyncConfig& cfg, const keys::DeviceKeys& device,
                                                   const keys::UserKeys& user, op_log::OpLogEngine& engine,
                                                   const std::atomic<bool>* stop = nullptr);
[[nodiscard]] Result<bool> pending_object_fetch(db::DbHandle& db);
[[nodiscard]] Result<std::uint64_t> fetch_objects(db::DbHandle& db, const std::filesystem::path& folder,
                                                  const config::SyncConfig& cfg, const keys::DeviceKeys& device,
                                                  const keys::UserKeys& user, const std::atomic<bool>* stop = nullptr);

}  // namespace velbrin::sync::worker::steps
