/*
 * Runs the pull: run_pass tries a snapshot start, then Pass::run asks for pages after the cursor,
 * fetches bodies ahead without the database lock, and hands each entry to process. There the entry
 * is stored and merged, stepped over, or made the point where the pass stops. Entries share an
 * open batch, which is the lock plus a transaction; batch() opens it on demand and it is committed
 * when due, at the end of a page and before any request to the relay. The cursor in memory runs
 * ahead of the committed one and falls back with a rollback.
 */
#include <atomic>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync/config/current_epoch.h"
#include "sync/epoch_keys.h"
#include "sync/op_auth.h"
#include "sync/primitives/uuid.h"
#include "sync/pull/pull.h"
#include "sync/snapshot/snapshot.h"
#include "sync/wire/ops.h"
#include "sync/wire/snapshot.h"
#include "time/time.h"

namespace velbrin::sync::pull {

namespace {

using Fail = std::unexpected<SyncPassError>;

constexpr std::int64_t kPageLimit = 100;

auto log() { return logging::logger("velbrin_lib::sync::pull"); }

std::atomic<PassHook> g_hook{nullptr};

void hook(std::string_view point) {
  // Loaded once, so a hook cleared by another thread between the test and the call cannot lead to
  // a null call.
  if (auto h = g_hook.load()) h(point);
}

// Applied, Duplicate and GivenUp each have a counter. MergeFailed has none: the operation is
// stored and the cursor passes it, but its merge is tried again after the page.
enum class Outcome { Applied, Duplicate, GivenUp, MergeFailed };

// The cursor moves forward only, also when another pass has moved it further meanwhile.
Result<void> advance_cursor_locked(const db::Connection& conn, std::int64_t seq) {
  // The update needs a row to work on, so a first run creates one at 0. The condition then keeps
  // the larger value: with 40 stored, a seq of 37 changes nothing.
  if (auto r = conn.execute("INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)"); !r)
    return fail(r.error());
  if (auto r = conn.execute("UPDATE sync_state SET last_seen_user_seq = ?1 WHERE id = 1 AND last_seen_user_seq < ?1",
                            {seq});
      !r)
    return fail(r.error());
  return ok();
}

class Pass {
 public:
  // relay_url and user_id are read without a test, so both must be set; run_pass comes here only
  // after is_active(). They are copied, while the other arguments are kept by reference or pointer
  // and must outlive the pass.
  Pass(db::DbHandle& db, const SyncConfig& cfg, const keys::UserKeys& user, const keys::DeviceKeys& device,
       op_log::OpLogEngine& engine, const std::atomic<bool>* stop)
      : db_(db), relay_(*cfg.relay_url), uid_(*cfg.user_id), user_(user), device_(device), engine_(engine),
        stop_(stop) {}

  // However run is left, an open batch is undone rather than left holding the lock and a
  // transaction.
  ~Pass() { rollback_batch(); }

  std::expected<PullStats, SyncPassError> run(std::int64_t cursor, PullStats stats) {
    cursor_ = committed_cursor_ = cursor;
    for (;;) {
      if (stopping()) return stats;
      auto page = wire::get_ops(relay_, device_, uid_, cursor_, kPageLimit, std::nullopt);
      if (!page) return Fail(SyncPassError::wire(page.error()));
      if (page->ops.empty()) return stats;
      sort_for_merge(page->ops);

      std::set<std::int64_t> known;
      {
        auto g = db_.lock();
        if (!g) return Fail(SyncPassError::db(g.error().message));
        // After sorting, the first and last entries bound the range. The answer only saves
        // needless fetching; process looks again, since the lock is released in between.
        auto k = known_user_seqs(g->conn(), page->ops.front().user_seq, page->ops.back().user_seq);
        if (!k) return Fail(SyncPassError::db(k.error().message));
        known = std::move(*k);
      }
      auto ahead = choose_prefetch(page->ops, known, kPrefetchBudgetBytes);
      fetched_ = prefetch_blobs(ahead, relay_, uid_, device_);
      hook("pull_fetched");
      ++stats.batches;
      // Counts everything listed on the page, including snapshots and entries already held, so it
      // can exceed the number of bodies fetched.
      stats.fetched += page->ops.size();

      bool merge_failed = false;
      bool stopped = false;
      for (const auto& op : page->ops) {
        // Looked at between entries, so an entry is never cut in half; the commit after the loop
        // keeps those already taken.
        if (stopping()) {
          stopped = true;
          break;
        }
        auto out = process(op);
        if (!out) return Fail(std::move(out.error()));
        switch (*out) {
          case Outcome::Applied: ++stats.received; break;
          case Outcome::Duplicate: ++stats.dup_skip; break;
          case Outcome::GivenUp: ++stats.decrypt_skip; break;
          case Outcome::MergeFailed: merge_failed = true; break;
        }
      }
      fetched_.clear();
      // Closes the batch before the next page is requested, so neither lock nor transaction spans
      // that call.
      if (auto c = commit_batch(); !c) return Fail(std::move(c.error()));
      // Waits for the whole page, as a merge may go through once later entries are in. Operations
      // cured here are not added to received.
      if (merge_failed) {
        auto g = db_.lock();
        if (!g) return Fail(SyncPassError::db(g.error().message));
        if (auto r = replay_failed_merges(g->conn()); !r) return Fail(SyncPassError::db(r.error().message));
      }
      if (!page->has_more || stopped) return stats;
    }
  }

 private:
  bool stopping() const { return stop_ && stop_->load(); }

  // The entries of a page are written in batches: one hold of the database lock and one
  // transaction for as many consecutive entries as fit in kBatchHold, so a catch-up pays one
  // commit per batch rather than per entry while the lock is never held for long. Each entry's
  // row, merge, failure mark, clock and cursor are in the same transaction, so a crash keeps or
  // loses whole entries and the cursor never passes an entry that is not stored.
  static constexpr auto kBatchHold = std::chrono::milliseconds(50);

  // Joins the open batch or starts one. The guard is kept only after BEGIN has succeeded, so a set
  // held_ always means an open transaction; if BEGIN fails, the lock is released on return. The
  // pointer is good until the next commit or rollback.
  std::expected<db::Connection*, SyncPassError> batch() {
    if (held_) return &held_->conn();
    auto g = db_.lock();
    if (!g) return Fail(SyncPassError::db(g.error().message));
    if (auto b = g->conn().execute_batch("BEGIN IMMEDIATE"); !b) return Fail(SyncPassError::db(b.error().message));
    held_.emplace(std::move(*g));
    batch_started_ = std::chrono::steady_clock::now();
    return &held_->conn();
  }

  std::expected<void, SyncPassError> commit_batch() {
    if (!held_) return {};
    if (auto c = held_->conn().execute_batch("COMMIT"); !c) {
      rollback_batch();
      return Fail(SyncPassError::db(c.error().message));
    }
    held_.reset();
    // Only now may a later rollback no longer go back past these entries. The hook comes after the
    // lock is released.
    committed_cursor_ = cursor_;
    hook("pull_committed");
    return {};
  }

  // Gives up the entries of the open batch: the cursor goes back with them.
  void rollback_batch() {
    if (!held_) return;
    (void)held_->conn().execute_batch("ROLLBACK");
    held_.reset();
    // With 40 committed and 41 to 43 in the batch, cursor_ falls from 43 to 40, matching the
    // stored value.
    cursor_ = committed_cursor_;
  }

  std::expected<void, SyncPassError> commit_when_due() {
    // Measured after an entry, never within one: if entries end at 20, 45 and 60 ms, the commit
    // follows the third.
    if (held_ && std::chrono::steady_clock::now() - batch_started_ >= kBatchHold) return commit_batch();
    return {};
  }

  // A local failure: the open batch goes back whole.
  std::unexpected<SyncPassError> db_failure(std::string text) {
    rollback_batch();
    return Fail(SyncPassError::db(std::move(text)));
  }

  // A stop that is no fault of the entries before it: they are kept.
  std::unexpected<SyncPassError> stop(SyncPassError e) {
    // If this commit fails, its error is reported instead of e, since the earlier entries were not
    // kept after all.
    if (auto c = commit_batch(); !c) return Fail(std::move(c.error()));
    return Fail(std::move(e));
  }

  std::expected<Outcome, SyncPassError> done(Outcome o, std::int64_t seq) {
    // Steps over an entry without storing it. The cursor moves in the batch, so the step becomes
    // permanent together with the entries before it.
    if (seq > cursor_) {
      auto conn = batch();
      if (!conn) return Fail(std::move(conn.error()));
      if (auto r = advance_cursor_locked(**conn, seq); !r) return db_failure(r.error().message);
      cursor_ = seq;
    }
    if (auto c = commit_when_due(); !c) return Fail(std::move(c.error()));
    return o;
  }

  // The epoch's user signing key, derived once per pass.
  std::expected<std::optional<primitives::Ed25519PublicKey>, SyncPassError> signer_for(const db::Connection& conn,
                                                                                     std::int64_t epoch) {
    if (auto it = signers_.find(epoch); it != signers_.end()) return it->second;
    auto sk = epoch::user_signing_key_for_epoch(conn, user_, epoch);
    if (!sk) return db_failure(sk.error().message);
    std::optional<primitives::Ed25519PublicKey> pub;
    if (*sk) pub = (*sk)->public_key();
    // Only a key that was found is remembered; an epoch without one is looked up again at its next
    // entry.
    if (pub) signers_.emplace(epoch, *pub);
    return pub;
  }

  std::expected<Outcome, SyncPassError> process(const wire::RemoteOp& op) {
    // Snapshots are a starting point for bootstrap, not operations to merge, so they are passed
    // here and counted as duplicates.
    if (op.op_kind == wire::kSnapshotKind) return done(Outcome::Duplicate, op.user_seq);
    std::optional<FetchResult> body;
    if (auto it = fetched_.find(op.user_seq); it != fetched_.end()) {
      // Moved out and erased, so a body's memory is freed once its entry is done, not at the end
      // of the page.
      body = std::move(it->second);
      fetched_.erase(it);
    }

    std::optional<keys::Key32> content;
    std::optional<primitives::Ed25519PublicKey> signer;
    std::int64_t current = 0;
    {
      auto c = batch();
      if (!c) return Fail(std::move(c.error()));
      auto& conn = **c;
      auto d = conn.query_row("SELECT EXISTS(SELECT 1 FROM op_log WHERE user_seq = ?)", {op.user_seq},
                              [](const db::Row& r) { return r.boolean(0); });
      if (!d) return db_failure(d.error().message);
      // Settled before any key lookup or fetch, so an entry already held costs one query.
      if (*d) return done(Outcome::Duplicate, op.user_seq);
      auto ck = epoch::content_master_key_for_epoch(conn, user_, op.epoch);
      if (!ck) return db_failure(ck.error().message);
      content = std::move(*ck);
      auto sk = signer_for(conn, op.epoch);
      if (!sk) return Fail(std::move(sk.error()));
      signer = *sk;
      if (!content) {
        auto cur = config::current_epoch(conn);
        if (!cur) return db_failure(cur.error().message);
        current = *cur;
      }
    }
    if (!content) {
      // An epoch newer than this device has adopted: its key arrives with the next adoption, so
      // the pass stops before the entry and the next tick asks for it again.
      if (op.epoch > current)
        return stop(SyncPassError::db(fmt::format("no content key for epoch {} yet (user_seq={}, this device is at epoch {})",
                                                  op.epoch, op.user_seq, current)));
      // No later adoption will bring this key, so waiting would block the pass for good. On a
      // device at epoch 4 without the keys, an entry of epoch 5 stops the pass and one of epoch 3
      // is passed.
      log()->warn("pull: no content key for epoch {} (user_seq={}) — skipping (not entitled)", op.epoch, op.user_seq);
      return done(Outcome::GivenUp, op.user_seq);
    }
    if (!body) {
      if (!listed_size_plausible(op)) {
        log()->warn("pull: entry user_seq={} lists a body of {} bytes — skipping", op.user_seq, op.blob_size);
        return done(Outcome::GivenUp, op.user_seq);
      }
      // Not fetched ahead: the batch so far is committed, so the lock is not held over the wire.
      if (auto c = commit_batch(); !c) return Fail(std::move(c.error()));
      // The commit ended the batch, so the connection from the block above may no longer be used;
      // a new one is taken below.
      body = wire::fetch_entry_blob(relay_, device_, uid_, op);
    }
    // A failed fetch says nothing against the entry itself. The cursor stays before it and the
    // next pass asks again, unlike a body that arrives but does not open, which is passed for
    // good.
    if (!*body) return stop(SyncPassError::wire(body->error()));
    const std::vector<std::uint8_t>& sealed = **body;

    auto opened = op_auth::open_authored(content->span(), sealed);
    if (!opened) {
      log()->warn("pull: open failed for user_seq={} blob_hash={} ({}) — skipping", op.user_seq, op.blob_hash,
                  opened.error().debug());
      return done(Outcome::GivenUp, op.user_seq);
    }
    // Every writer authors its bodies: one without an author record is not trusted.
    if (!signer || op_auth::check_author(*opened, *signer) != op_auth::AuthorCheck::Verified) {
      log()->warn("pull: op author verification failed for user_seq={} (epoch {}) — skipping", op.user_seq, op.epoch);
      return done(Outcome::GivenUp, op.user_seq);
    }
    const std::string op_id = primitives::Uuid::from_bytes(opened->op_id).to_string();

    auto c = batch();
    if (!c) return Fail(std::move(c.error()));
    auto& conn = **c;
    // Asked by operation id this time: it catches an operation held under another relay position
    // or none, and one stored while the lock was released for a fetch.
    auto exists = op_exists(conn, op_id);
    if (!exists) return db_failure(exists.error().message);
    Outcome out = Outcome::Duplicate;
    const std::int64_t now = time::now_ms();
    if (!*exists) {
      auto rec = insert_and_merge(conn, op, op_id, opened->author->author_device_id, sealed, opened->payload, now);
      if (!rec) return db_failure(rec.error().message);
      // A merge that fails is an outcome, not an error: the row stays for a later replay. An error
      // from insert_and_merge takes back the whole batch.
      out = rec->merged ? Outcome::Applied : Outcome::MergeFailed;
      // A stamp of 0 marks a demoted operation, which must not touch the clock.
      if (rec->hlc_ts > 0)
        if (auto o = engine_.observe(conn, rec->hlc_ts, now); !o) return db_failure(o.error().message);
    }
    if (op.user_seq > cursor_)
      if (auto a = advance_cursor_locked(conn, op.user_seq); !a) return db_failure(a.error().message);
    cursor_ = std::max(cursor_, op.user_seq);
    // Called with the transaction still open, so a test that stops here sees this entry undone.
    hook("pull_merged");
    if (auto d = commit_when_due(); !d) return Fail(std::move(d.error()));
    return out;
  }

  db::DbHandle& db_;
  std::string relay_;
  std::string uid_;
  const keys::UserKeys& user_;
  const keys::DeviceKeys& device_;
  op_log::OpLogEngine& engine_;
  // Includes the entries of the open batch; committed_cursor_ does not.
  std::int64_t cursor_ = 0;
  std::int64_t committed_cursor_ = 0;
  std::map<std::int64_t, FetchResult> fetched_;
  std::map<std::int64_t, primitives::Ed25519PublicKey> signers_;
  std::optional<db::Guard> held_;
  std::chrono::steady_clock::time_point batch_started_;
  // May be null, and then the pass runs until the relay has no more.
  const std::atomic<bool>* stop_;
};

}  // namespace

void set_pass_hook(PassHook h) { g_hook.store(h); }

std::expected<PullStats, SyncPassError> run_pass(db::DbHandle& db, const SyncConfig& cfg, const keys::UserKeys& user,
                                                 const keys::DeviceKeys& device, op_log::OpLogEngine& engine,
                                                 const std::atomic<bool>* stop) {
  PullStats stats;
  if (!cfg.is_active()) return stats;
  auto boot = snapshot::bootstrap(db, cfg, user, device, engine);
  if (!boot) return Fail(std::move(boot.error()));
  std::int64_t cursor = cfg.last_seen_user_seq;
  if (*boot) {
    // The snapshot's position replaces the one in cfg, which was read before the snapshot was
    // applied.
    cursor = **boot;
    stats.bootstrapped = true;
  }
  return Pass(db, cfg, user, device, engine, stop).run(cursor, stats);
}

}  // namespace velbrin::sync::pull
