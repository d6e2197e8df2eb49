/*
 * Writes one pulled operation into op_log, merges it into the local tables and keeps the outcome
 * on the same row. insert_and_merge inserts first, merges second and updates the row last;
 * replay_failed_merges later picks up the rows whose merge_error is set and whose merge_attempts
 * are not used up. Nothing here opens a transaction, so a caller that needs row, merge and cursor
 * to stand or fall together must hold one around the calls.
 */
#include <fmt/format.h>

#include "encoding/base64.h"
#include "json/parse.h"
#include "logging/log.h"
#include "sync/merge/merge.h"
#include "sync/pull/pull.h"

namespace velbrin::sync::pull {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Gives 0 for a payload that is not a JSON object or has no integer hlc_ts, so a missing stamp
// does not stop the row from being stored.
std::int64_t payload_stamp(std::span<const std::uint8_t> payload) {
  auto doc = json::parse_strict(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!doc || !doc->is_object()) return 0;
  auto it = doc->find("hlc_ts");
  if (it == doc->end() || !it->is_number_integer()) return 0;
  // An unsigned value above INT64_MAX would turn negative in the conversion below, so it counts as
  // no stamp.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return it->get<std::int64_t>();
}

}  // namespace

bool is_json(std::span<const std::uint8_t> payload) {
  return json::parse_strict(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()))
      .has_value();
}

// Both ends of the range are included. Rows without a user_seq never match BETWEEN and so stay out
// of the set.
Result<std::set<std::int64_t>> known_user_seqs(const db::Connection& conn, std::int64_t lo, std::int64_t hi) {
  auto rows = conn.query_map("SELECT user_seq FROM op_log WHERE user_seq BETWEEN ? AND ?", {lo, hi},
                             [](const db::Row& r) -> Result<std::optional<std::int64_t>> {
                               auto v = r.integer(0);
                               return v ? std::optional<std::int64_t>(*v) : std::nullopt;
                             });
  if (!rows) return fail(rows.error());
  std::set<std::int64_t> out;
  for (const auto& v : *rows)
    if (v) out.insert(*v);
  return out;
}

Result<bool> op_exists(const db::Connection& conn, std::string_view op_id) {
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM op_log WHERE op_id = ?)", {op_id},
                        [](const db::Row& r) { return r.boolean(0); });
}

// A failed merge is not an error of this function: it comes back as a false first member of
// Recorded, with the text on the row. Only a failing insert or update gives an error. INSERT OR
// IGNORE passes over a conflict silently and the merge still runs, so a caller has to rule out a
// known op_id beforehand.
Result<Recorded> insert_and_merge(db::Connection& conn, const wire::RemoteOp& op, std::string_view op_id,
                                  std::string_view author_device_id, std::span<const std::uint8_t> sealed,
                                  std::span<const std::uint8_t> payload, std::int64_t now_ms) {
  auto log = logging::logger("velbrin_lib::sync::pull");
  auto ct = encoding::base64_decode_strict(op.doc_id_ct);
  // A doc_id_ct that does not decode is stored as an empty blob instead of failing the pull.
  db::Blob doc_id_ct = ct ? std::move(*ct) : db::Blob{};
  std::int64_t stamp = payload_stamp(payload);
  // The bits above the low 16 are milliseconds. With now_ms 1,000,000 the limit is 87,400,000: a
  // stamp of 87,400,000 << 16 is kept, 87,400,001 << 16 becomes 0. Only the column and the
  // returned stamp change; the merge gets the payload as it came.
  if (stamp < 0 || (stamp >> 16) > now_ms + kDayMs) {
    log->warn("pull: implausible hlc_ts {} (now_ms {}) for user_seq={} — demoting to 0", stamp, now_ms, op.user_seq);
    stamp = 0;
  }
  // A payload that is not JSON can never merge: it is recorded as given up for the replay.
  const bool parses = is_json(payload);
  // The payload's "op" and page id go into their key columns in the same statement (text members
  // of a JSON payload only), so the row is written once.
  auto ins = conn.execute(
      "INSERT OR IGNORE INTO op_log (op_id, op_kind, doc_id, doc_id_ct, stream_id, payload_blob, ciphertext, hlc_ts, "
      "device_id, state, user_seq, applied_at, created_at, merge_error, payload_op, payload_page_id) "
      "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, 'received', ?9, ?10, ?11, NULL, "
      "CASE WHEN json_valid(CAST(?5 AS TEXT)) AND json_type(CAST(?5 AS TEXT), '$.op') = 'text' "
      "THEN json_extract(CAST(?5 AS TEXT), '$.op') END, "
      "CASE WHEN json_valid(CAST(?5 AS TEXT)) AND json_type(CAST(?5 AS TEXT), '$.page_id') = 'text' "
      "THEN json_extract(CAST(?5 AS TEXT), '$.page_id') END)",
      {op_id, op.op_kind, std::move(doc_id_ct), static_cast<std::int64_t>(op.stream_id),
       db::Blob(payload.begin(), payload.end()), db::Blob(sealed.begin(), sealed.end()), stamp, author_device_id,
       op.user_seq, now_ms, op.created_at});
  if (!ins) return fail(ins.error());

  std::optional<std::string> failure;
  auto merged = merge::apply_remote_op(conn, op.op_kind, payload);
  if (!merged) {
    failure = fmt::format("merge error (op_kind={}, user_seq={}): {}", op.op_kind, op.user_seq,
                          merged.error().display());
    log->warn("pull: {}", *failure);
  } else if (*merged == merge::MergeOutcome::Malformed) {
    failure = fmt::format("skipped_malformed (op_kind={}, user_seq={})", op.op_kind, op.user_seq);
    log->warn("pull: merge {}", *failure);
  }
  // Starting at the maximum keeps the row out of the replay's query, which wants merge_attempts
  // below it. A failure with valid JSON starts at 0 and has all its replays left.
  const std::int64_t attempts = failure && !parses ? kMaxReplayAttempts : 0;
  auto rec = conn.execute("UPDATE op_log SET merge_error = ?, merge_attempts = ? WHERE op_id = ?",
                          {failure, attempts, op_id});
  if (!rec) return fail(rec.error());
  return Recorded{!failure.has_value(), stamp};
}

// Returns how many rows merged this time. A database error ends the run at once, while a merge
// that fails again only costs its row an attempt.
Result<std::uint64_t> replay_failed_merges(db::Connection& conn, std::int64_t limit) {
  struct Row {
    std::string op_id, kind;
    db::Blob payload;
  };
  // The rows are read out in full before the first merge, since the loop updates the same table.
  // "user_seq IS NULL" is 0 for numbered rows and 1 for the others, so sequences 5, NULL and 3
  // come out as 3, 5, NULL.
  auto rows = conn.query_map(
      "SELECT op_id, op_kind, payload_blob FROM op_log WHERE merge_error IS NOT NULL AND merge_attempts < ? "
      "ORDER BY user_seq IS NULL, user_seq, hlc_ts, rowid LIMIT ?",
      {kMaxReplayAttempts, limit}, [](const db::Row& r) -> Result<Row> {
        auto id = r.text(0);
        if (!id) return fail(id.error());
        auto kind = r.text(1);
        if (!kind) return fail(kind.error());
        auto p = r.blob(2);
        if (!p) return fail(p.error());
        return Row{std::move(*id), std::move(*kind), std::move(*p)};
      });
  if (!rows) return fail(rows.error());
  std::uint64_t cured = 0;
  for (const auto& row : *rows) {
    auto merged = merge::apply_remote_op(conn, row.kind, row.payload);
    // Malformed arrives as a successful result, so it has to be ruled out separately.
    if (merged && *merged != merge::MergeOutcome::Malformed) {
      if (auto u = conn.execute("UPDATE op_log SET merge_error = NULL WHERE op_id = ?", {row.op_id}); !u)
        return fail(u.error());
      ++cured;
      continue;
    }
    // Still failing: the old text stays; one more attempt is counted, or all of them for a payload
    // that is not JSON and so can never merge.
    const bool hopeless = !is_json(row.payload);
    auto u = conn.execute(
        hopeless ? "UPDATE op_log SET merge_attempts = ?1 WHERE op_id = ?2"
                 : "UPDATE op_log SET merge_attempts = min(merge_attempts + 1, ?1) WHERE op_id = ?2",
        {kMaxReplayAttempts, row.op_id});
    if (!u) return fail(u.error());
  }
  return cured;
}

}  // namespace velbrin::sync::pull
