// The pull pass: brings the operations of this account's other devices onto this device.
//
//   auto stats = pull::run_pass(db, cfg, user, device, engine);   // PullStats or SyncPassError
//   auto cured = pull::replay_failed_merges(guard.conn());         // under the caller's lock
//
// A run asks the relay for the entries after the cursor (sync_state.last_seen_user_seq) in pages
// of 100, fetches their sealed bodies ahead on up to six threads (a byte budget per page), opens
// and author-checks each one, and stores, merges and moves the cursor for it in one transaction,
// so a crash between any two steps leaves either none or all of an entry's effects. Log records
// go to velbrin_lib::sync::pull at warn.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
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
#include "sync/snapshot/snapshot.h"
#include "sync/wire/error.h"
#include "sync/wire/remote_op.h"

namespace velbrin::sync::pull {

using config::SyncConfig;
using upload::SyncPassError;

struct PullStats {
  std::uint64_t batches = 0;
  std::uint64_t fetched = 0;
  std::uint64_t received = 0;
  std::uint64_t dup_skip = 0;
  std::uint64_t decrypt_skip = 0;
  bool bootstrapped = false;
  bool operator==(const PullStats&) const = default;
};

// One run of the pass; the engine observes the stamp of every operation stored. With `stop`, the
// run ends after the entry it is on once it reads true: what it took in so far is committed and
// the counts so far are answered.
[[nodiscard]] std::expected<PullStats, SyncPassError> run_pass(db::DbHandle& db, const SyncConfig& cfg,
                                                               const keys::UserKeys& user,
                                                               const keys::DeviceKeys& device,
                                                               op_log::OpLogEngine& engine,
                                                               const std::atomic<bool>* stop = nullptr);

// Merge order of a page: by user_seq, then by the kind's priority, stably.
[[nodiscard]] std::uint8_t merge_priority(std::string_view op_kind);
void sort_for_merge(std::vector<wire::RemoteOp>& ops);

// The relay sequence numbers in [lo, hi] that this device already holds.
[[nodiscard]] Result<std::set<std::int64_t>> known_user_seqs(const db::Connection& conn, std::int64_t lo,
                                                             std::int64_t hi);
[[nodiscard]] Result<bool> op_exists(const db::Connection& conn, std::string_view op_id);

// Parallel fetch of bodies (wire::fetch_entry_blob: size and hash checked). At most six threads;
// the results map user_seq to bytes or the relay failure.
using FetchResult = wire::WireResult<std::vector<std::uint8_t>>;
[[nodiscard]] std::map<std::int64_t, FetchResult> prefetch_blobs(std::span<const wire::RemoteOp* const> ops,
                                                                 std::string_view relay_url,
                                                                 std::string_view user_id,
                                                                 const keys::DeviceKeys& device);
// The most body bytes fetched ahead for one page; entries past it are fetched when reached.
inline constexpr std::uint64_t kPrefetchBudgetBytes = std::uint64_t{32} << 20;
// A listed body larger than this is refused without a request (the relay caps blobs lower).
inline constexpr std::int64_t kMaxEntryBytes = std::int64_t{64} << 20;
// False for a listed size below 0 or above kMaxEntryBytes: such an entry is given up unfetched.
[[nodiscard]] bool listed_size_plausible(const wire::RemoteOp& op);
// The entries of a page to fetch ahead: not known, not snapshots, within the byte budget.
[[nodiscard]] std::vector<const wire::RemoteOp*> choose_prefetch(const std::vector<wire::RemoteOp>& page,
                                                                 const std::set<std::int64_t>& known,
                                                                 std::uint64_t budget_bytes);

// Stores one opened and author-checked operation in state 'received' and merges it, on the
// caller's connection inside the caller's transaction; answers the stored stamp (0 when demoted)
// and whether the merge went through without a recorded failure.
struct Recorded {
  bool merged = false;
  std::int64_t hlc_ts = 0;
};
[[nodiscard]] Result<Recorded> insert_and_merge(db::Connection& conn, const wire::RemoteOp& op,
                                                std::string_view op_id, std::string_view author_device_id,
                                                std::span<const std::uint8_t> sealed,
                                                std::span<const std::uint8_t> payload, std::int64_t now_ms);

[[nodiscard]] bool is_json(std::span<const std::uint8_t> payload);

// Merges again the rows holding a merge_error, oldest relay position first, and clears the mark
// on each that now goes through. A payload that is not JSON is given up at once; any other row
// after kMaxReplayAttempts tries. At most `limit` rows are tried per call. Answers the count cured.
inline constexpr std::int64_t kMaxReplayAttempts = snapshot::kMaxMergeAttempts;
inline constexpr std::int64_t kReplayBatch = 200;
[[nodiscard]] Result<std::uint64_t> replay_failed_merges(db::Connection& conn, std::int64_t limit = kReplayBatch);

// Test programs only: called at the named points of a run ("pull_fetched" after a page's bodies
// were fetched ahead, before anything of it is stored; "pull_merged" after an entry was stored and
// merged, before its transaction commits; "pull_committed" after that commit). Null (the default)
// calls nothing.
using PassHook = void (*)(std::string_view point);
void set_pass_hook(PassHook hook);

}  // namespace velbrin::sync::pull
