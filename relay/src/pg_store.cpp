// The server store: PostgreSQL shared by any number of relay processes. Each Store operation is
// one statement or one transaction with the same outcome and the same refusals as the embedded
// store; the invariants that the embedded store gets from its single connection come here from
// the database: an account's user_seq is assigned under its counter row's lock in the short
// transaction that commits the entry (never while an upload is still arriving), a single-user
// relay's sign-up takes an advisory lock, and unique keys settle every other race (nonces, device
// ids, account keys, epochs). Content lives in 64 KiB chunk rows: an upload is staged as it
// arrives and made visible by the transaction that commits its entry or object. A change other
// processes must see is announced with NOTIFY on one channel once it has committed: a new entry
// by the listener, batched with the process's other new entries, any other change within its own
// transaction.
//
// A database that is away makes every operation refuse with 503 and a retry-after; the pool
// makes connections again when it returns, and the listener listens again.
#include <algorithm>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "relay/src/pg_connection.h"
#include "relay/src/pg_listener.h"
#include "relay/src/pg_schema.h"
#include "relay/src/store.h"

namespace velbrin::relay {
namespace {

using pg::Connection;
using pg::Failure;
using pg::Param;
using pg::Params;
using pg::PgResult;
using pg::Rows;

// An upload that made no progress for this long belongs to nobody, whatever its process says.
constexpr std::int64_t kStagingIdleMs = 3600 * 1000;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Refusal refusal_of(const Failure& f) {
  if (f.unavailable()) return unavailable_refusal();
  spdlog::error("relay: database error {}: {}", f.sqlstate, f.message);
  return Refusal{500, "internal", "database error", std::nullopt};
}

// A statement's rows, or the enclosing function's refusal.
#define PG_TRY(var, expr)                                             \
  auto var##_r = (expr);                                              \
  if (!var##_r) return std::unexpected(refusal_of(var##_r.error())); \
  auto var = std::move(*var##_r)

// A statement whose rows are not needed, or the enclosing function's refusal.
#define PG_DO(expr)                                               \
  do {                                                            \
    auto r_ = (expr);                                             \
    if (!r_) return std::unexpected(refusal_of(r_.error()));      \
  } while (0)

DeviceRow device_of(const Rows& r, int i) {
  return DeviceRow{r.text(i, 0), r.text(i, 1), r.opt_text(i, 2), r.integer(i, 3), r.opt_integer(i, 4),
                   r.opt_text(i, 6), r.text(i, 5)};
}
constexpr const char* kDeviceCols = "id, user_id, label, created_at, revoked_at, device_sign_pub, device_kex_pub";

UserRow user_of(const Rows& r) { return UserRow{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.integer(0, 3)}; }

class PgStore;

// An upload on its way into chunk rows. Pieces are gathered to 64 KiB; a body that fits in one
// piece never touches the database before its commit. A longer one gets a staging row (owned by
// this process) with its first full piece, and a chunk row for each piece after.
class PgStaged final : public StagedContent {
 public:
  PgStaged(PgStore& store) : store_(store) {}
  ~PgStaged() override;
  Outcome<void> append(std::string_view bytes) override;
  // Inside the committing transaction: the rest written, the staging row taken away and every
  // piece accounted for; the content id the entry or object refers to.
  Outcome<std::int64_t> finish(Connection& c, std::int64_t expected_size);
  void committed() { committed_ = true; }
  // Bytes appended so far (every piece written is a whole one).
  std::int64_t size() const {
    return static_cast<std::int64_t>(pieces_) * static_cast<std::int64_t>(kContentPieceBytes) +
           static_cast<std::int64_t>(buffer_.size());
  }

 private:
  Outcome<void> flush_piece();
  PgStore& store_;
  std::string buffer_;
  std::optional<std::int64_t> content_id_;  // set once a staging row exists (or in finish)
  bool staged_ = false;
  int pieces_ = 0;
  bool committed_ = false;
};

class PgReader final : public ContentReader {
 public:
  PgReader(PgStore& store, std::int64_t content_id, std::int64_t size, std::optional<std::string> first)
      : store_(store), content_id_(content_id), size_(size), first_(std::move(first)) {}
  std::int64_t size() const override { return size_; }
  Outcome<std::string> next() override;

 private:
  PgStore& store_;
  std::int64_t content_id_;
  std::int64_t size_;
  std::optional<std::string> first_;
  std::int64_t read_ = 0;
  int n_ = 0;
};

class PgStore final : public Store {
 public:
  PgStore(pg::Target target, int connections)
      : pool_(target, connections),
        listener_(target, pool_, [this](Connection& c) { sweep(c); }) {}

  Result<void> open() {
    {
      auto c = pool_.acquire();
      if (!c) return fail("relay store: cannot reach the database: " + c.error().message);
      if (auto r = pg::migrate_schema(**c); !r) return r;
    }
    return listener_.start();
  }

  // --- the pieces every operation is made of -------------------------------------------------

  // One statement on a connection of its own.
  PgResult<Rows> run(std::string_view sql, const Params& p = {}, bool binary = false) {
    auto c = pool_.acquire();
    if (!c) return std::unexpected(c.error());
    return (*c)->query(sql, p, binary);
  }

  // A transaction around body(Connection&) -> Outcome<T>: committed when the body succeeds, rolled
  // back when it refuses. Run again after a serialization failure or deadlock, and on a fresh
  // connection when the one it got was found closed on BEGIN.
  template <typename T, typename F>
  Outcome<T> tx(F&& body) {
    for (int attempt = 0;; ++attempt) {
      auto lease = pool_.acquire();
      if (!lease) return std::unexpected(refusal_of(lease.error()));
      Connection& c = **lease;
      if (auto b = c.exec("BEGIN"); !b) {
        if (b.error().connection && attempt < 2) continue;
        return std::unexpected(refusal_of(b.error()));
      }
      committed_ = false;
      Outcome<T> out = body(c);
      if (out && !rollback_only_) {
        auto done = c.exec("COMMIT");
        committed_ = done.has_value();
        if (done) return out;
        if (done.error().retry() && attempt < 3) continue;
        return std::unexpected(refusal_of(done.error()));
      }
      rollback_only_ = false;
      (void)c.exec("ROLLBACK");
      if (!out && retryable_ && attempt < 3) {
        retryable_ = false;
        continue;
      }
      retryable_ = false;
      return out;
    }
  }
  // Inside a body: a statement whose failure the body turns into its refusal (and marks for a
  // retry when running the transaction again may succeed).
  PgResult<Rows> q(Connection& c, std::string_view sql, const Params& p = {}, bool binary = false) {
    auto r = c.query(sql, p, binary);
    if (!r && r.error().retry()) retryable_ = true;
    return r;
  }
  // Ends a successful body without committing: it found its work already done.
  void keep_nothing() { rollback_only_ = true; }

  pg::Pool& pool() { return pool_; }
  std::int32_t owner() const { return listener_.owner(); }

  // --- accounts and devices --------------------------------------------------------------------

  Outcome<std::optional<UserRow>> find_user(const std::string& user_id) override {
    PG_TRY(r, run("SELECT id, user_sign_pub, user_kex_pub, current_epoch FROM users WHERE id = $1", {user_id}));
    if (r.size() == 0) return std::optional<UserRow>{};
    return std::optional<UserRow>(user_of(r));
  }
  Outcome<std::optional<UserRow>> find_user_by_sign_pub(const std::string& pub) override {
    PG_TRY(r, run("SELECT id, user_sign_pub, user_kex_pub, current_epoch FROM users WHERE user_sign_pub = $1", {pub}));
    if (r.size() == 0) return std::optional<UserRow>{};
    return std::optional<UserRow>(user_of(r));
  }
  Outcome<std::int64_t> user_count() override {
    PG_TRY(r, run("SELECT count(*) FROM users"));
    return r.integer(0, 0);
  }
  Outcome<void> create_user_with_device(const UserRow& u, const NewDevice& d, bool sole_user) override {
    return tx<void>([&](Connection& c) -> Outcome<void> {
      if (sole_user) {
        // Two sign-ups at once on two processes: the second waits here, then finds the first.
        PG_DO(q(c, "SELECT pg_advisory_xact_lock($1)", {pg::kSignUpLock}));
        PG_TRY(n, q(c, "SELECT count(*) FROM users"));
        if (n.integer(0, 0) > 0) return refuse(409, "relay_already_claimed", "this relay already has a registered user");
      }
      auto ins = q(c, "INSERT INTO users(id, user_sign_pub, user_kex_pub, created_at) VALUES($1, $2, $3, $4)",
                   {u.id, u.user_sign_pub, u.user_kex_pub, wall_ms()});
      if (!ins && ins.error().unique_violation() && ins.error().constraint == "users_sign_pub_unique")
        return refuse(409, "account_exists", "an account with this key exists");
      if (!ins) return std::unexpected(refusal_of(ins.error()));
      PG_DO(q(c, "INSERT INTO counters(user_id, next_seq) VALUES($1, 1)", {u.id}));
      return insert_device(c, d);
    });
  }
  Outcome<void> add_device(const NewDevice& d) override {
    return tx<void>([&](Connection& c) { return insert_device(c, d); });
  }
  Outcome<std::optional<DeviceRow>> find_device(const std::string& id) override {
    PG_TRY(r, run(std::string("SELECT ") + kDeviceCols + " FROM devices WHERE id = $1", {id}));
    if (r.size() == 0) return std::optional<DeviceRow>{};
    return std::optional<DeviceRow>(device_of(r, 0));
  }
  Outcome<std::vector<DeviceRow>> list_devices(const std::string& user_id) override {
    PG_TRY(r, run(std::string("SELECT ") + kDeviceCols +
                      " FROM devices WHERE user_id = $1 ORDER BY created_at, id COLLATE \"C\"",
                  {user_id}));
    std::vector<DeviceRow> out;
    for (int i = 0; i < r.size(); ++i) out.push_back(device_of(r, i));
    return out;
  }
  Outcome<bool> revoke_device(const std::string& user_id, const std::string& device_id) override {
    return tx<bool>([&](Connection& c) -> Outcome<bool> {
      PG_TRY(r, q(c, "UPDATE devices SET revoked_at = $3 WHERE id = $1 AND user_id = $2 AND revoked_at IS NULL",
                  {device_id, user_id, wall_ms()}));
      if (r.affected() > 0) {
        PG_DO(announce(c, user_id));
      }
      return r.affected() > 0;
    });
  }
  Outcome<void> set_device_kex(const std::string& device_id, const std::string& kex) override {
    PG_DO(run("UPDATE devices SET device_kex_pub = $2 WHERE id = $1", {device_id, kex}));
    return {};
  }
  Outcome<void> delete_user(const std::string& user_id) override {
    return tx<void>([&](Connection& c) -> Outcome<void> {
      for (std::string_view sql :
           {"DELETE FROM chunks WHERE content_id IN (SELECT content_id FROM entries WHERE user_id = $1 "
            "UNION ALL SELECT content_id FROM objects WHERE user_id = $1)",
            "DELETE FROM nonces WHERE device_id IN (SELECT id FROM devices WHERE user_id = $1)",
            "DELETE FROM devices WHERE user_id = $1", "DELETE FROM entries WHERE user_id = $1",
            "DELETE FROM pending WHERE user_id = $1", "DELETE FROM objects WHERE user_id = $1",
            "DELETE FROM epochs WHERE user_id = $1", "DELETE FROM wrapped_keys WHERE user_id = $1",
            "DELETE FROM attestations WHERE user_id = $1", "DELETE FROM recovery_keys WHERE user_id = $1",
            "DELETE FROM pair_sessions WHERE user_id = $1", "DELETE FROM tokens WHERE user_id = $1",
            "DELETE FROM counters WHERE user_id = $1", "DELETE FROM users WHERE id = $1"}) {
        PG_DO(q(c, sql, {user_id}));
      }
      PG_DO(announce(c, user_id));
      return {};
    });
  }

  Outcome<bool> record_nonce(const std::string& device_id, const std::string& nonce, std::int64_t expires_at,
                             std::int64_t now_ms) override {
    // Expired rows can no longer match a request inside the window; drop them now and then.
    if (++nonce_writes_ % 256 == 0) (void)run("DELETE FROM nonces WHERE expires_at < $1", {now_ms});
    PG_TRY(r, run("INSERT INTO nonces(device_id, nonce, expires_at) VALUES($1, $2, $3) ON CONFLICT DO NOTHING",
                  {device_id, nonce, expires_at}));
    return r.affected() == 1;
  }

  Outcome<void> add_token(const std::string& token_hash, const std::string& user_id, std::int64_t expires_at) override {
    PG_DO(run("INSERT INTO tokens(token_hash, user_id, expires_at) VALUES($1, $2, $3)",
                  {token_hash, user_id, expires_at}));
    return {};
  }
  Outcome<std::string> take_token(const std::string& token_hash, std::int64_t now_ms) override {
    return tx<std::string>([&](Connection& c) -> Outcome<std::string> {
      PG_TRY(r, q(c, "SELECT user_id, expires_at, used FROM tokens WHERE token_hash = $1 FOR UPDATE", {token_hash}));
      if (r.size() == 0 || r.integer(0, 2) != 0) return refuse(404, "not_found", "unknown enrollment token");
      if (r.integer(0, 1) < now_ms) return refuse(410, "expired", "enrollment token expired");
      PG_DO(q(c, "UPDATE tokens SET used = 1 WHERE token_hash = $1", {token_hash}));
      return r.text(0, 0);
    });
  }
  Outcome<void> put_back_token(const std::string& token_hash) override {
    PG_DO(run("UPDATE tokens SET used = 0 WHERE token_hash = $1", {token_hash}));
    return {};
  }

  // --- the operation log -------------------------------------------------------------------------

  Outcome<OfferResult> offer_entries(const std::string& user_id, const std::string& /*device_id*/,
                                     const std::vector<OfferedEntry>& entries, std::int64_t now_ms) override {
    return tx<OfferResult>([&](Connection& c) -> Outcome<OfferResult> {
      std::vector<std::string> hashes;
      for (const auto& e : entries) hashes.push_back(e.blob_hash);
      // The account's epoch on every row, with the entries already stored (none: one row of nulls).
      PG_TRY(known, q(c, "SELECT u.current_epoch, e.blob_hash, e.user_seq FROM users u LEFT JOIN entries e "
                         "ON e.user_id = u.id AND e.blob_hash = ANY($2::text[]) WHERE u.id = $1",
                      {user_id, pg::text_array(hashes)}));
      if (known.size() == 0) return refuse(404, "not_found", "unknown user");
      for (const auto& e : entries)
        if (e.epoch < 0 || e.epoch > known.integer(0, 0))
          return refuse(409, "unknown_epoch", "entry epoch is not known to the relay");
      std::map<std::string, std::int64_t> seqs;
      for (int i = 0; i < known.size(); ++i)
        if (!known.null(i, 1)) seqs[known.text(i, 1)] = known.integer(i, 2);
      // A pending row is replaced by the newest offer: the blob is checked against it on upload.
      std::map<std::string, const OfferedEntry*> newest;
      OfferResult out;
      for (const auto& e : entries) {
        if (auto it = seqs.find(e.blob_hash); it != seqs.end()) {
          out.ack.emplace_back(e.blob_hash, it->second);
          continue;
        }
        newest[e.blob_hash] = &e;
        out.need_upload.push_back(e.blob_hash);
      }
      if (newest.empty()) return out;
      std::vector<std::string> h, size, doc, kind, stream, ep;
      for (const auto& [hash, e] : newest) {
        h.push_back(hash);
        size.push_back(std::to_string(e->blob_size));
        doc.push_back(e->doc_id_ct);
        kind.push_back(e->op_kind);
        stream.push_back(std::to_string(e->stream_id));
        ep.push_back(std::to_string(e->epoch));
      }
      PG_DO(q(c,
                    "INSERT INTO pending(user_id, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, epoch, created_at) "
                    "SELECT $1, h, s, d, k, st, ep, $8 FROM unnest($2::text[], $3::bigint[], $4::text[], $5::text[], "
                    "$6::bigint[], $7::bigint[]) AS t(h, s, d, k, st, ep) "
                    "ON CONFLICT (user_id, blob_hash) DO UPDATE SET blob_size = excluded.blob_size, "
                    "doc_id_ct = excluded.doc_id_ct, op_kind = excluded.op_kind, stream_id = excluded.stream_id, "
                    "epoch = excluded.epoch, created_at = excluded.created_at",
                    {user_id, pg::text_array(h), pg::text_array(size), pg::text_array(doc), pg::text_array(kind),
                     pg::text_array(stream), pg::text_array(ep), now_ms}));
      return out;
    });
  }
  Outcome<std::optional<OfferedEntry>> find_pending(const std::string& user_id, const std::string& hash) override {
    PG_TRY(r, run("SELECT blob_hash, blob_size, doc_id_ct, op_kind, stream_id, epoch FROM pending "
                  "WHERE user_id = $1 AND blob_hash = $2",
                  {user_id, hash}));
    if (r.size() == 0) return std::optional<OfferedEntry>{};
    return std::optional<OfferedEntry>(OfferedEntry{r.text(0, 0), r.integer(0, 1), r.text(0, 2), r.text(0, 3),
                                                    static_cast<std::int32_t>(r.integer(0, 4)), r.integer(0, 5)});
  }
  Outcome<std::int64_t> commit_pending(const std::string& user_id, const std::string& hash,
                                       const std::string& device_id, std::int64_t now_ms,
                                       StagedContent& blob) override {
    auto* staged = dynamic_cast<PgStaged*>(&blob);
    if (!staged) return refuse(500, "internal", "the upload was not staged by this store");
    bool added = false;
    // Three statements between BEGIN and COMMIT, each a round trip: the content, the number, and
    // the entry in place of its pending row. Whatever refuses rolls all of them back.
    auto out = tx<std::int64_t>([&](Connection& c) -> Outcome<std::int64_t> {
      added = false;
      // The content goes in before the account's lock is taken.
      auto content = staged->finish(c, staged->size());
      if (!content) return std::unexpected(content.error());
      // The account's counter row is locked from here to the commit: the entries of one account
      // are numbered one at a time, across every process, with no gap a rollback could leave.
      PG_TRY(seq, q(c, "UPDATE counters SET next_seq = next_seq + 1 WHERE user_id = $1 RETURNING next_seq - 1",
                    {user_id}));
      if (seq.size() == 0) return refuse(404, "not_found", "unknown user");
      // A statement begun after the lock sees what every earlier holder committed: an entry for
      // this blob that another upload made meanwhile, or the pending row as it is now.
      PG_TRY(r, q(c,
                  "WITH known AS (SELECT user_seq FROM entries WHERE user_id = $1 AND blob_hash = $2), "
                  "p AS (DELETE FROM pending WHERE user_id = $1 AND blob_hash = $2 AND NOT EXISTS (SELECT 1 FROM known) "
                  "RETURNING *), "
                  "ins AS (INSERT INTO entries(user_id, user_seq, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, "
                  "device_id, created_at, epoch, content_id) SELECT user_id, $3, blob_hash, blob_size, doc_id_ct, "
                  "op_kind, stream_id, $4, $5, epoch, $6 FROM p WHERE blob_size = $7 RETURNING 1) "
                  "SELECT (SELECT user_seq FROM known), (SELECT blob_size FROM p), (SELECT count(*) FROM ins)",
                  {user_id, hash, seq.integer(0, 0), device_id, now_ms, *content, staged->size()}));
      if (!r.null(0, 0)) {
        // Committed meanwhile by another upload of the same blob: its number, and nothing kept.
        keep_nothing();
        return r.integer(0, 0);
      }
      if (r.null(0, 1)) return refuse(404, "not_found", "no pending entry for this blob");
      if (r.integer(0, 2) != 1) return refuse(400, "hash_mismatch", "blob length differs from the announced blob_size");
      added = true;
      return seq.integer(0, 0);
    });
    if (out && committed_) staged->committed();
    // Announced after the commit (so every process that wakes finds the entry) and before the
    // answer, batched with the other uploads of this process (pg_listener.h says why).
    if (out && committed_ && added) listener_.announce(user_id);
    return out;
  }
  Outcome<std::optional<std::int64_t>> entry_seq(const std::string& user_id, const std::string& hash) override {
    PG_TRY(r, run("SELECT user_seq FROM entries WHERE user_id = $1 AND blob_hash = $2", {user_id, hash}));
    if (r.size() == 0) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(r.integer(0, 0));
  }
  Outcome<std::pair<std::vector<sync::wire::RemoteOp>, bool>> list_entries(const std::string& user_id, std::int64_t since,
                                                                       std::int64_t limit,
                                                                       std::optional<std::int32_t> stream) override {
    constexpr const char* cols =
        "SELECT user_seq, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, device_id, created_at, epoch FROM entries ";
    auto rows = stream ? run(std::string(cols) +
                                 "WHERE user_id = $1 AND stream_id = $4 AND user_seq > $2 ORDER BY user_seq LIMIT $3",
                             {user_id, since, limit + 1, static_cast<std::int64_t>(*stream)})
                       : run(std::string(cols) + "WHERE user_id = $1 AND user_seq > $2 ORDER BY user_seq LIMIT $3",
                             {user_id, since, limit + 1});
    if (!rows) return std::unexpected(refusal_of(rows.error()));
    std::vector<sync::wire::RemoteOp> out;
    for (int i = 0; i < rows->size(); ++i)
      out.push_back(sync::wire::RemoteOp{rows->integer(i, 0), rows->text(i, 1), rows->integer(i, 2), rows->text(i, 3),
                                         rows->text(i, 4), static_cast<std::int32_t>(rows->integer(i, 5)),
                                         rows->text(i, 6), rows->integer(i, 7), rows->integer(i, 8)});
    bool more = static_cast<std::int64_t>(out.size()) > limit;
    if (more) out.pop_back();
    return std::pair{std::move(out), more};
  }

  // --- content -----------------------------------------------------------------------------------

  Outcome<std::unique_ptr<StagedContent>> stage(ContentKind, const std::string&, const std::string&) override {
    return std::unique_ptr<StagedContent>(std::make_unique<PgStaged>(*this));
  }
  Outcome<std::optional<std::unique_ptr<ContentReader>>> read(ContentKind kind, const std::string& user_id,
                                                              const std::string& name) override {
    using Found = std::optional<std::unique_ptr<ContentReader>>;
    // The first piece comes with the row, so that a small blob is one round trip.
    PG_TRY(r, run(kind == ContentKind::Blob
                      ? "SELECT e.blob_size, e.content_id, c.bytes FROM entries e LEFT JOIN chunks c "
                        "ON c.content_id = e.content_id AND c.n = 0 WHERE e.user_id = $1 AND e.blob_hash = $2"
                      : "SELECT o.size, o.content_id, c.bytes FROM objects o LEFT JOIN chunks c "
                        "ON c.content_id = o.content_id AND c.n = 0 WHERE o.user_id = $1 AND o.object_key = $2",
                  {user_id, name}, true));
    if (r.size() == 0) return Found{};
    std::optional<std::string> first;
    if (!r.null(0, 2)) first = r.bytes(0, 2);
    return Found(std::make_unique<PgReader>(*this, r.integer(0, 1), r.integer(0, 0), std::move(first)));
  }

  Outcome<std::optional<std::int64_t>> object_size(const std::string& user_id, const std::string& key) override {
    PG_TRY(r, run("SELECT size FROM objects WHERE user_id = $1 AND object_key = $2", {user_id, key}));
    if (r.size() == 0) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(r.integer(0, 0));
  }
  Outcome<void> put_object(const std::string& user_id, const std::string& key, std::int64_t size,
                           StagedContent& bytes) override {
    auto* staged = dynamic_cast<PgStaged*>(&bytes);
    if (!staged) return refuse(500, "internal", "the upload was not staged by this store");
    auto out = tx<void>([&](Connection& c) -> Outcome<void> {
      auto id = staged->finish(c, size);
      if (!id) return std::unexpected(id.error());
      PG_TRY(ins, q(c,
                    "INSERT INTO objects(user_id, object_key, size, content_id) VALUES($1, $2, $3, $4) "
                    "ON CONFLICT DO NOTHING",
                    {user_id, key, size, *id}));
      if (ins.affected() == 1) return {};
      // Replacing an object: its old content goes in the same transaction.
      PG_TRY(old, q(c, "SELECT content_id FROM objects WHERE user_id = $1 AND object_key = $2 FOR UPDATE",
                    {user_id, key}));
      if (old.size() == 1) {
        PG_DO(q(c, "DELETE FROM chunks WHERE content_id = $1", {old.integer(0, 0)}));
      }
      PG_DO(q(c, "UPDATE objects SET size = $3, content_id = $4 WHERE user_id = $1 AND object_key = $2",
                    {user_id, key, size, *id}));
      return {};
    });
    if (out && committed_) staged->committed();
    return out;
  }
  Outcome<std::optional<std::int64_t>> delete_object(const std::string& user_id, const std::string& key) override {
    return tx<std::optional<std::int64_t>>([&](Connection& c) -> Outcome<std::optional<std::int64_t>> {
      PG_TRY(r, q(c, "DELETE FROM objects WHERE user_id = $1 AND object_key = $2 RETURNING size, content_id",
                  {user_id, key}));
      if (r.size() == 0) return std::optional<std::int64_t>{};
      PG_DO(q(c, "DELETE FROM chunks WHERE content_id = $1", {r.integer(0, 1)}));
      return std::optional<std::int64_t>(r.integer(0, 0));
    });
  }
  Outcome<std::int64_t> used_bytes(const std::string& user_id) override {
    PG_TRY(r, run("SELECT (SELECT coalesce(sum(blob_size), 0) FROM entries WHERE user_id = $1) + "
                  "(SELECT coalesce(sum(size), 0) FROM objects WHERE user_id = $1)",
                  {user_id}));
    return r.integer(0, 0);
  }

  // --- epochs ------------------------------------------------------------------------------------

  Outcome<std::int64_t> publish_epoch(const std::string& user_id, std::int64_t epoch,
                                      const std::vector<WrappedKeyIn>& keys,
                                      const std::vector<AttestationIn>& attestations, std::int64_t now_ms) override {
    return tx<std::int64_t>([&](Connection& c) -> Outcome<std::int64_t> {
      // The account row's lock orders two publishers: the second sees the first's epoch.
      PG_TRY(cur, q(c, "SELECT current_epoch FROM users WHERE id = $1 FOR UPDATE", {user_id}));
      if (cur.size() == 0) return refuse(404, "not_found", "unknown user");
      const std::int64_t current = cur.integer(0, 0);
      // Only the next number is accepted, so two devices can never both open the same epoch.
      if (epoch != current + 1)
        return refuse(409, "epoch_conflict", "epoch must be current_epoch + 1 (" + std::to_string(current + 1) + ")");
      for (const auto& k : keys) {
        if (k.recipient_id == "recovery") continue;
        PG_TRY(active, q(c, "SELECT count(*) FROM devices WHERE id = $1 AND user_id = $2 AND revoked_at IS NULL",
                         {k.recipient_id, user_id}));
        if (active.integer(0, 0) == 0) return refuse(400, "bad_request", "recipient is not an active device of the account");
      }
      auto insert = [&](std::string_view sql, const Params& p) -> Outcome<void> {
        auto r = q(c, sql, p);
        if (!r && r.error().unique_violation()) return refuse(400, "bad_request", "repeated recipient or attestation");
        if (!r) return std::unexpected(refusal_of(r.error()));
        return {};
      };
      if (auto r = insert("INSERT INTO epochs(user_id, epoch, created_at) VALUES($1, $2, $3)", {user_id, epoch, now_ms});
          !r)
        return std::unexpected(r.error());
      for (const auto& k : keys)
        if (auto r = insert("INSERT INTO wrapped_keys(user_id, epoch, recipient_id, wrapped_es) VALUES($1, $2, $3, $4)",
                            {user_id, epoch, k.recipient_id, k.wrapped_es});
            !r)
          return std::unexpected(r.error());
      for (const auto& a : attestations)
        if (auto r = insert("INSERT INTO attestations(user_id, epoch, device_id, authorized_sig) VALUES($1, $2, $3, $4)",
                            {user_id, epoch, a.device_id, a.authorized_sig});
            !r)
          return std::unexpected(r.error());
      PG_DO(q(c, "UPDATE users SET current_epoch = $2 WHERE id = $1", {user_id, epoch}));
      PG_DO(announce(c, user_id));
      return epoch;
    });
  }
  Outcome<std::vector<std::pair<std::int64_t, std::string>>> wrapped_keys_for(const std::string& user_id,
                                                                              const std::string& recipient) override {
    PG_TRY(r, run("SELECT epoch, wrapped_es FROM wrapped_keys WHERE user_id = $1 AND recipient_id = $2 ORDER BY epoch",
                  {user_id, recipient}));
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (int i = 0; i < r.size(); ++i) out.emplace_back(r.integer(i, 0), r.text(i, 1));
    return out;
  }
  Outcome<std::optional<std::string>> recovery_key(const std::string& user_id) override {
    PG_TRY(r, run("SELECT recovery_kex_pub FROM recovery_keys WHERE user_id = $1", {user_id}));
    if (r.size() == 0) return std::optional<std::string>{};
    return std::optional<std::string>(r.text(0, 0));
  }
  Outcome<void> set_recovery_key(const std::string& user_id, const std::string& pub) override {
    return tx<void>([&](Connection& c) -> Outcome<void> {
      PG_TRY(ins, q(c, "INSERT INTO recovery_keys(user_id, recovery_kex_pub) VALUES($1, $2) ON CONFLICT DO NOTHING",
                    {user_id, pub}));
      if (ins.affected() == 1) return {};
      PG_TRY(cur, q(c, "SELECT recovery_kex_pub FROM recovery_keys WHERE user_id = $1", {user_id}));
      // The key follows from the phrase: a different one means a different account secret.
      if (cur.size() == 1 && cur.text(0, 0) != pub)
        return refuse(409, "recovery_key_conflict", "a different recovery key is already published");
      return {};
    });
  }

  // --- pairing -----------------------------------------------------------------------------------

  Outcome<void> create_pair_session(const PairSession& s) override {
    PG_DO(run("INSERT INTO pair_sessions(token, user_id, expires_at, status) VALUES($1, $2, $3, 'pending')",
                  {s.token, s.user_id, s.expires_at}));
    return {};
  }
  Outcome<std::optional<PairSession>> find_pair_session(const std::string& token) override {
    PG_TRY(r, run("SELECT token, user_id, expires_at, ephemeral_pub, mac, wrapped, status, device_id FROM pair_sessions "
                  "WHERE token = $1",
                  {token}));
    if (r.size() == 0) return std::optional<PairSession>{};
    return std::optional<PairSession>(PairSession{r.text(0, 0), r.text(0, 1), r.integer(0, 2), r.opt_text(0, 3),
                                                  r.opt_text(0, 4), r.opt_text(0, 5), r.text(0, 6), r.opt_text(0, 7)});
  }
  Outcome<bool> set_pair_ephemeral(const std::string& token, const std::string& pub,
                                   const std::optional<std::string>& mac) override {
    PG_TRY(r, run("UPDATE pair_sessions SET ephemeral_pub = $2, mac = $3 WHERE token = $1 AND ephemeral_pub IS NULL",
                  {token, pub, mac}));
    return r.affected() == 1;
  }
  Outcome<void> set_pair_wrapped(const std::string& token, const std::string& wrapped) override {
    PG_DO(run("UPDATE pair_sessions SET wrapped = $2 WHERE token = $1", {token, wrapped}));
    return {};
  }
  Outcome<void> finalize_pair(const std::string& token, const NewDevice& d) override {
    return tx<void>([&](Connection& c) -> Outcome<void> {
      if (auto r = insert_device(c, d); !r) return r;
      PG_TRY(n, q(c, "UPDATE pair_sessions SET status = 'ready', device_id = $2 WHERE token = $1 AND status = 'pending'",
                  {token, d.id}));
      if (n.affected() != 1) return refuse(409, "pair_conflict", "pairing session already finalized");
      return {};
    });
  }

  // --- e-mail ------------------------------------------------------------------------------------

  Outcome<EmailRow> email_status(const std::string& user_id) override {
    PG_TRY(r, run("SELECT email, email_verified FROM users WHERE id = $1", {user_id}));
    if (r.size() == 0) return refuse(404, "not_found", "unknown user");
    return EmailRow{r.opt_text(0, 0), r.integer(0, 1) != 0};
  }
  Outcome<void> set_email(const std::string& user_id, const std::string& email, const std::string& pw_hash,
                          const std::string& token_hash) override {
    PG_DO(run("UPDATE users SET email = $2, password_hash = $3, email_verified = 0, email_token_hash = $4 "
                  "WHERE id = $1",
                  {user_id, email, pw_hash, token_hash}));
    return {};
  }
  Outcome<bool> verify_email(const std::string& token_hash) override {
    PG_TRY(r, run("UPDATE users SET email_verified = 1, email_token_hash = NULL WHERE email_token_hash = $1",
                  {token_hash}));
    return r.affected() == 1;
  }
  // The outbox table stands in for the spool folder: the operator's mailer takes rows from it.
  Outcome<void> queue_mail(const std::string& message) override {
    auto r = run("INSERT INTO mail_outbox(created_at, message) VALUES($1, $2)", {wall_ms(), message});
    if (!r) return std::unexpected(refusal_of(r.error()));
    return {};
  }

  // --- health and other processes ----------------------------------------------------------------

  bool available() override { return run("SELECT 1").has_value(); }

  void on_changes(std::function<void(const std::optional<std::string>&)> fn) override {
    listener_.on_changes(std::move(fn));
  }

  Outcome<std::optional<AccountState>> account_state(const std::string& user_id) override {
    PG_TRY(r, run("SELECT c.next_seq - 1, array_to_string(ARRAY(SELECT id FROM devices WHERE user_id = $1 AND "
                  "revoked_at IS NOT NULL), ',') FROM counters c WHERE c.user_id = $1",
                  {user_id}));
    if (r.size() == 0) return std::optional<AccountState>{};
    AccountState s{r.integer(0, 0), {}};
    std::string ids = r.text(0, 1);
    for (std::size_t at = 0; at < ids.size();) {
      auto comma = ids.find(',', at);
      if (comma == std::string::npos) comma = ids.size();
      s.revoked_devices.push_back(ids.substr(at, comma - at));
      at = comma + 1;
    }
    return std::optional<AccountState>(std::move(s));
  }

 private:
  // Inside the transaction of a rare change (a revocation, an epoch, a deletion): delivered with
  // its commit. New entries are announced by the listener instead, in batches.
  PgResult<Rows> announce(Connection& c, const std::string& user_id) {
    return q(c, "SELECT pg_notify($1, $2)", {pg::kChangeChannel, user_id});
  }

  Outcome<void> insert_device(Connection& c, const NewDevice& d) {
    auto r = q(c,
               "INSERT INTO devices(id, user_id, label, created_at, device_sign_pub, device_kex_pub) "
               "VALUES($1, $2, $3, $4, $5, $6)",
               {d.id, d.user_id, d.label, wall_ms(), d.device_sign_pub, d.device_kex_pub});
    if (!r && r.error().unique_violation()) return refuse(409, "device_exists", "device id already registered");
    if (!r) return std::unexpected(refusal_of(r.error()));
    return {};
  }

  // What relay processes that ended mid-upload left staged: rows whose process no longer holds its
  // lock, or that have not moved for an hour. Their chunks go in a second statement, which sees
  // every piece written before the staging row went (a piece is only written while it exists).
  void sweep(Connection& c) {
    auto gone = c.query(
        "DELETE FROM staging s WHERE s.touched_at < $1 OR NOT EXISTS (SELECT 1 FROM pg_locks l "
        "WHERE l.locktype = 'advisory' AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
        "AND l.classid::bigint = $2 AND l.objid::bigint = s.owner AND l.objsubid = 2 AND l.granted) RETURNING content_id",
        {wall_ms() - kStagingIdleMs, static_cast<std::int64_t>(pg::kProcessLockClass)});
    if (!gone) {
      if (!gone.error().unavailable()) spdlog::warn("relay: sweep of staged uploads failed: {}", gone.error().message);
      return;
    }
    if (gone->size() == 0) return;
    std::vector<std::string> ids;
    for (int i = 0; i < gone->size(); ++i) ids.push_back(gone->text(i, 0));
    if (auto r = c.query("DELETE FROM chunks WHERE content_id = ANY($1::bigint[])", {pg::text_array(ids)}); !r)
      spdlog::warn("relay: sweep of staged uploads failed: {}", r.error().message);
    else
      spdlog::info("relay: removed {} unfinished upload(s)", ids.size());
  }

  pg::Pool pool_;
  pg::Listener listener_;
  std::atomic<std::uint64_t> nonce_writes_{0};
  // Per transaction state is kept per thread: each worker runs its own transaction.
  static thread_local bool rollback_only_;
  static thread_local bool retryable_;
  static thread_local bool committed_;
};

thread_local bool PgStore::rollback_only_ = false;
thread_local bool PgStore::retryable_ = false;
thread_local bool PgStore::committed_ = false;

// --- staging and reading -------------------------------------------------------------------------

PgStaged::~PgStaged() {
  if (committed_ || !staged_) return;
  // Left for the sweep when the database is away now.
  (void)store_.run("WITH c AS (DELETE FROM chunks WHERE content_id = $1) DELETE FROM staging WHERE content_id = $1",
                   {*content_id_});
}

Outcome<void> PgStaged::append(std::string_view bytes) {
  buffer_.append(bytes);
  while (buffer_.size() >= kContentPieceBytes)
    if (auto r = flush_piece(); !r) return r;
  return {};
}

Outcome<void> PgStaged::flush_piece() {
  std::string_view piece(buffer_.data(), std::min(buffer_.size(), kContentPieceBytes));
  if (!content_id_) {
    PG_TRY(id, store_.run("INSERT INTO staging(content_id, owner, touched_at) VALUES(nextval('content_ids'), $1, $2) "
                   "RETURNING content_id",
                   {static_cast<std::int64_t>(store_.owner()), wall_ms()}));
    content_id_ = id.integer(0, 0);
    staged_ = true;
  }
  // Written only while the staging row is there: a piece never lands after a sweep took it.
  PG_TRY(r, store_.run("WITH t AS (UPDATE staging SET touched_at = $4 WHERE content_id = $1 RETURNING content_id) "
                "INSERT INTO chunks(content_id, n, bytes) SELECT content_id, $2, $3 FROM t",
                {*content_id_, pieces_, Param::bytes(piece), wall_ms()}));
  if (r.affected() != 1) return std::unexpected(unavailable_refusal());
  ++pieces_;
  buffer_.erase(0, piece.size());
  return {};
}

Outcome<std::int64_t> PgStaged::finish(Connection& c, std::int64_t expected_size) {
  // Nothing here changes this object: a transaction run again finishes the same way.
  if (!staged_) {
    // Never staged: one piece at most, written with the commit.
    if (static_cast<std::int64_t>(buffer_.size()) != expected_size)
      return refuse(400, "hash_mismatch", "blob length differs from the announced blob_size");
    PG_TRY(id, buffer_.empty() ? store_.q(c, "SELECT nextval('content_ids')")
                               : store_.q(c, "INSERT INTO chunks(content_id, n, bytes) VALUES(nextval('content_ids'), 0, $1) "
                                             "RETURNING content_id",
                                          {Param::bytes(buffer_)}));
    return id.integer(0, 0);
  }
  PG_TRY(taken, store_.q(c, "DELETE FROM staging WHERE content_id = $1", {*content_id_}));
  // Swept meanwhile (this process lost its hold on the database): the client sends it again.
  if (taken.affected() != 1) return std::unexpected(unavailable_refusal());
  if (!buffer_.empty())
    PG_DO(store_.q(c, "INSERT INTO chunks(content_id, n, bytes) VALUES($1, $2, $3)",
                   {*content_id_, pieces_, Param::bytes(buffer_)}));
  PG_TRY(sum, store_.q(c, "SELECT count(*), coalesce(sum(length(bytes)), 0) FROM chunks WHERE content_id = $1",
                       {*content_id_}));
  const std::int64_t pieces = pieces_ + (buffer_.empty() ? 0 : 1);
  if (sum.integer(0, 0) != pieces || sum.integer(0, 1) != expected_size)
    return refuse(500, "internal", "the staged upload is not whole");
  return *content_id_;
}

Outcome<std::string> PgReader::next() {
  if (read_ >= size_) return std::string();
  std::string piece;
  if (n_ == 0 && first_) {
    piece = std::move(*first_);
    first_.reset();
  } else {
    PG_TRY(r, store_.run("SELECT bytes FROM chunks WHERE content_id = $1 AND n = $2", {content_id_, n_}, true));
    // Removed while it was being read (the object was deleted or replaced).
    if (r.size() == 0) return refuse(404, "not_found", "the content was removed");
    piece = r.bytes(0, 0);
  }
  ++n_;
  read_ += static_cast<std::int64_t>(piece.size());
  return piece;
}

}  // namespace

Result<std::unique_ptr<Store>> open_postgres_store(const std::string& url, const PostgresSettings& settings) {
  auto target = pg::parse_target(url);
  if (!target) return fail(target.error());
  auto store = std::make_unique<PgStore>(std::move(*target), settings.connections);
  if (auto r = store->open(); !r) return fail(r.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace velbrin::relay
