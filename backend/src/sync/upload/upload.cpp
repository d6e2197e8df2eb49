/*
 * Sends unsent op_log rows to the relay, batch after batch, until nothing is left or a round makes
 * no progress. Each round selects rows, seals those without ciphertext, posts their hashes and
 * sizes, commits what the relay acknowledges, then sends the bodies it asks for and commits those.
 * The database lock is taken for each short step and released before each network call, so rows
 * can change in between; a commit therefore compares the stored ciphertext with the bytes that
 * were sent. Rows that cannot be sealed get a mark in op_log_meta, which the selection skips.
 */
#include "sync/upload/upload.h"

#include <atomic>
#include <map>
#include <set>

#include "logging/log.h"
#include "sync/config/current_epoch.h"
#include "sync/epoch_keys.h"
#include "sync/op_auth.h"
#include "sync/primitives/uuid.h"
#include "sync/wire/ops.h"

namespace velbrin::sync::upload {
namespace {

std::atomic<PassHook> g_hook{nullptr};

// The pointer is loaded once, so a set_pass_hook(nullptr) from another thread between the test and
// the call cannot lead to a null call.
void hook(std::string_view point) {
  if (auto h = g_hook.load()) h(point);
}

// Oldest first by hlc_ts. Rows in pending_upload are selected again, so a body whose PUT was
// interrupted is retried with its stored ciphertext. The NOT EXISTS key must match the one park
// writes, prefix plus op_id; otherwise a parked row would come back on the next round.
constexpr std::string_view kSelect =
    "SELECT op_id, op_kind, doc_id, stream_id, payload_blob, ciphertext, epoch\n"
    "         FROM op_log\n"
    "         WHERE state IN ('local_only', 'pending_upload')\n"
    "           AND NOT EXISTS (SELECT 1 FROM op_log_meta m WHERE m.key = 'upload_parked:' || op_log.op_id)\n"
    "         ORDER BY hlc_ts ASC\n"
    "         LIMIT ?";

// A relay answer commits the row only while it still holds the bytes that were sent: every reset
// of the upload state (a relay or account change, a force re-upload) clears them.
constexpr std::string_view kCommitAsSent =
    "UPDATE op_log SET state = 'committed', user_seq = ? WHERE op_id = ? AND ciphertext = ?";

// Columns are read by position, so the indexes must follow the column order of kSelect.
Result<OutgoingOp> read_outgoing_row(const db::Row& row) {
  OutgoingOp op;
  auto id = row.text(0);
  auto kind = row.text(1);
  auto doc = row.opt_text(2);
  auto stream = row.integer(3);
  auto payload = row.blob(4);
  auto ct = row.opt_blob(5);
  auto epoch = row.integer(6);
  if (!id) return fail(id.error());
  if (!kind) return fail(kind.error());
  if (!doc) return fail(doc.error());
  if (!stream) return fail(stream.error());
  if (!payload) return fail(payload.error());
  if (!ct) return fail(ct.error());
  if (!epoch) return fail(epoch.error());
  // The column is read as 64 bits but the operation carries 32; 2147483648 is refused here instead
  // of turning into a negative stream id in the cast below.
  if (*stream < INT32_MIN || *stream > INT32_MAX)
    return fail("integer " + std::to_string(*stream) + " out of range for stream_id");
  op.op_id = std::move(*id);
  op.op_kind = std::move(*kind);
  op.doc_id = std::move(*doc);
  op.stream_id = static_cast<std::int32_t>(*stream);
  op.payload_blob = std::move(*payload);
  op.ciphertext = std::move(*ct);
  op.epoch = *epoch;
  return op;
}

// Leaves the op_log row itself as it is; the mark alone keeps it out of kSelect. Parking a row
// again replaces its earlier reason. An error means that the mark was not stored, and callers must
// abort then, or the same row would be selected again without end.
Result<void> park(const db::Connection& conn, const OutgoingOp& op, const std::string& reason) {
  logging::logger("velbrin_lib::sync::worker")->warn("sync upload: operation {} parked: {}", op.op_id, reason);
  if (auto r = conn.execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES (?, ?)",
                            {std::string(kParkedPrefix) + op.op_id, reason});
      !r)
    return fail(r.error());
  return ok();
}

// rows and parked together can be fewer than the batch: a row replaced before its seal was stored
// is in neither.
struct Sealed {
  std::vector<OutgoingOp> rows;  // the rows that go into the POST, each with ciphertext
  std::uint64_t parked = 0;
};

// Seals the batch's rows that have no ciphertext under the current epoch and finds the meta keys;
// rows that cannot be sealed are parked and left out. Caller holds the mutex.
Result<Sealed> seal_batch(const db::Connection& conn, std::vector<OutgoingOp> batch, const keys::UserKeys& user,
                          const keys::DeviceKeys& device, std::map<std::int64_t, primitives::Key32>& meta) {
  Sealed out;
  // Read once per batch, so the rows sealed here all get the same epoch. Rows sealed earlier keep
  // the epoch stored with their ciphertext.
  auto current = config::current_epoch(conn);
  if (!current) return fail(current.error());
  for (auto& op : batch) {
    if (!op.ciphertext) {
      auto id = primitives::Uuid::parse(op.op_id);
      if (!id) {
        if (auto p = park(conn, op, "op_id " + op.op_id + " is not a valid UUID: " + id.error().message); !p)
          return fail(p.error());
        ++out.parked;
        continue;
      }
      auto content = epoch::content_master_key_for_epoch(conn, user, *current);
      if (!content) return fail(content.error());
      // A failed lookup aborts the batch, while a lookup that succeeds without finding a key only
      // parks this row, and the loop goes on with the rest.
      if (!*content) {
        if (auto p = park(conn, op, "no content key for epoch " + std::to_string(*current) + " on emit"); !p)
          return fail(p.error());
        ++out.parked;
        continue;
      }
      auto sign = epoch::user_signing_key_for_epoch(conn, user, *current);
      if (!sign) return fail(sign.error());
      if (!*sign) {
        if (auto p = park(conn, op, "no user-sign key for epoch " + std::to_string(*current) + " on emit"); !p)
          return fail(p.error());
        ++out.parked;
        continue;
      }
      auto sealed = op_auth::seal_authored((**content).span(), std::span<const std::uint8_t, 16>(id->bytes),
                                           op.payload_blob, device, **sign);
      // Only a row still unsealed takes the seal: one that a newer save of its field replaced
      // since the selection is gone, and is not sent.
      auto r = conn.execute("UPDATE op_log SET ciphertext = ?, epoch = ? WHERE op_id = ? AND ciphertext IS NULL",
                            {db::Blob(sealed), *current, op.op_id});
      if (!r) return fail(r.error());
      if (*r == 0) continue;
      op.ciphertext = std::move(sealed);
      op.epoch = *current;
    }
    // Cached by the row's own epoch: rows sealed earlier in epoch 2 and rows sealed now in epoch 3
    // need two entries. A row parked here already has its seal stored; once the mark is cleared,
    // the next run reuses that ciphertext and looks up only the meta key.
    if (!meta.contains(op.epoch)) {
      auto m = epoch::meta_key_for_epoch(conn, user, op.epoch);
      if (!m) return fail(m.error());
      if (!*m) {
        if (auto p = park(conn, op, "no meta key for epoch " + std::to_string(op.epoch) + " on emit"); !p)
          return fail(p.error());
        ++out.parked;
        continue;
      }
      meta.emplace(op.epoch, **m);
    }
    out.rows.push_back(std::move(op));
  }
  return out;
}

}  // namespace

// run_pass does not take this lock itself; its callers hold it around the whole run. std::mutex is
// not recursive, so code inside a pass must not lock it again.
std::mutex& pass_mutex() {
  static std::mutex mu;
  return mu;
}

void set_pass_hook(PassHook h) { g_hook.store(h); }

// The count comes first so that the second query runs only when a mark exists. Both need the
// caller's database lock to see the same set of marks. The underscore is escaped because LIKE
// treats it as a wildcard for one character. The keys share the prefix, so ordering by key orders
// by op_id.
Result<std::optional<Parked>> parked_rows(const db::Connection& conn) {
  auto n = conn.query_row("SELECT COUNT(*) FROM op_log_meta WHERE key LIKE 'upload\\_parked:%' ESCAPE '\\'", {},
                          [](const db::Row& r) { return r.integer(0); });
  if (!n) return fail(n.error());
  if (*n == 0) return std::optional<Parked>{};
  auto first = conn.query_row(
      "SELECT value FROM op_log_meta WHERE key LIKE 'upload\\_parked:%' ESCAPE '\\' ORDER BY key LIMIT 1", {},
      [](const db::Row& r) { return r.text(0); });
  if (!first) return fail(first.error());
  return std::optional<Parked>(Parked{*n, std::move(*first)});
}

// With two marks whose first reason is "no content key for epoch 3 on emit", the line is "2
// operation(s) not uploaded: no content key for epoch 3 on emit".
Result<std::optional<std::string>> parked_summary(const db::Connection& conn) {
  auto parked = parked_rows(conn);
  if (!parked) return fail(parked.error());
  if (!*parked) return std::optional<std::string>{};
  return std::optional<std::string>(std::to_string((*parked)->count) + " operation(s) not uploaded: " +
                                    (*parked)->first_reason);
}

// Answers how many marks were deleted. Parking did not touch the op_log rows, so kSelect finds
// them again without further changes.
Result<std::int64_t> clear_parked(const db::Connection& conn) {
  return conn.execute("DELETE FROM op_log_meta WHERE key LIKE 'upload\\_parked:%' ESCAPE '\\'");
}

PassResult<UploadStats> run_pass(db::DbHandle& db, const config::SyncConfig& cfg, const keys::UserKeys& user,
                                 const keys::DeviceKeys& device, const std::atomic<bool>* stop) {
  UploadStats stats;
  // An inactive configuration is a success with zero counts; the two optionals below are
  // dereferenced on the strength of this check.
  if (!cfg.is_active()) return stats;
  const std::string& relay = *cfg.relay_url;
  const std::string& uid = *cfg.user_id;
  for (;;) {
    if (stop && stop->load()) return stats;
    std::vector<OutgoingOp> batch;
    {
      auto g = db.lock();
      if (!g) return db_fail(g.error());
      auto rows = g->conn().query_map(kSelect, {kBatchSize}, read_outgoing_row);
      if (!rows) return db_fail(rows.error());
      batch = std::move(*rows);
    }
    if (batch.empty()) return stats;

    Sealed sealed;
    std::map<std::int64_t, primitives::Key32> meta;
    {
      auto g = db.lock();
      if (!g) return db_fail(g.error());
      auto s = seal_batch(g->conn(), std::move(batch), user, device, meta);
      if (!s) return db_fail(s.error());
      sealed = std::move(*s);
    }
    stats.parked += sealed.parked;
    if (sealed.rows.empty()) {
      // Everything selected was parked; the next selection passes those rows over.
      continue;
    }
    hook("sealed");

    std::vector<wire::UploadOp> ops;
    std::vector<std::string> hashes;
    ops.reserve(sealed.rows.size());
    for (const auto& op : sealed.rows) {
      const auto& ct = *op.ciphertext;
      wire::UploadOp u;
      u.blob_hash = epoch::blob_hash(ct);
      u.blob_size = ct.size();
      // seal_batch lets a row through only once meta holds the key of its epoch, so at() finds it.
      // An operation without a doc_id uses its op_id instead.
      u.doc_id_ct = epoch::doc_id_ct(meta.at(op.epoch), op.doc_id ? *op.doc_id : op.op_id);
      u.op_kind = op.op_kind;
      u.stream_id = op.stream_id;
      u.epoch = op.epoch;
      // hashes[i] belongs to sealed.rows[i]; acks and upload requests are matched back to their
      // rows through this index.
      hashes.push_back(u.blob_hash);
      ops.push_back(std::move(u));
    }
    // The keys served only to compute doc_id_ct, so they are dropped before the network calls.
    meta.clear();

    auto answer = wire::post_ops(relay, device, uid, ops);
    if (!answer) return wire_fail(answer.error());
    hook("post_answered");

    std::uint64_t committed = 0;
    {
      auto g = db.lock();
      if (!g) return db_fail(g.error());
      for (const auto& ack : answer->ack) {
        for (std::size_t i = 0; i < sealed.rows.size(); ++i) {
          if (hashes[i] != ack.blob_hash) continue;
          const auto& row = sealed.rows[i];
          auto r = g->conn().execute(kCommitAsSent, {ack.user_seq, row.op_id, db::Blob(*row.ciphertext)});
          if (!r) return db_fail(r.error());
          // Zero changed rows means that the row was reset or replaced while the POST ran; it is
          // then not counted.
          if (*r > 0) {
            ++stats.acked;
            ++committed;
          }
          break;
        }
      }
    }

    std::set<std::string> wanted(answer->need_upload.begin(), answer->need_upload.end());
    for (std::size_t i = 0; i < sealed.rows.size(); ++i) {
      if (!wanted.contains(hashes[i])) continue;
      const auto& op = sealed.rows[i];
      {
        auto g = db.lock();
        if (!g) return db_fail(g.error());
        const db::Blob sent(*op.ciphertext);
        auto still = g->conn().query_row("SELECT EXISTS(SELECT 1 FROM op_log WHERE op_id = ? AND ciphertext = ?)",
                                         {op.op_id, sent}, [](const db::Row& r) { return r.boolean(0); });
        if (!still) return db_fail(still.error());
        // Made unsent again since the POST: these bytes are not the row's any more.
        if (!*still) continue;
        // Shares one lock with the check above, so the row cannot change between the two. If the
        // PUT then fails, the row stays in pending_upload and a later run selects it again.
        if (auto r = g->conn().execute(
                "UPDATE op_log SET state = 'pending_upload' WHERE op_id = ? AND state = 'local_only'", {op.op_id});
            !r)
          return db_fail(r.error());
      }
      auto put = wire::put_blob(relay, device, uid, hashes[i], *op.ciphertext);
      if (!put) return wire_fail(put.error());
      hook("put_answered");
      {
        auto g = db.lock();
        if (!g) return db_fail(g.error());
        auto r = g->conn().execute(kCommitAsSent, {put->user_seq, op.op_id, db::Blob(*op.ciphertext)});
        if (!r) return db_fail(r.error());
        if (*r == 0) continue;
      }
      ++stats.uploaded;
      ++committed;
    }

    ++stats.batches;
    stats.posted += sealed.rows.size();
    // Without a commit or a park the next selection could return the same rows and the loop would
    // not end. Example: of 50 rows, 3 are parked and the relay commits none of the other 47; the
    // run goes on, because the next selection leaves out those 3.
    if (committed == 0 && sealed.parked == 0) return stats;
  }
}

}  // namespace velbrin::sync::upload
