#include "op_log/compaction.h"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/statement_cache.h"
#include "json/write.h"

namespace velbrin::op_log::compaction {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 4> kPageSaves{"save_page_content", "save_trail_content",
                                                     "update_what_matters_now", "update_what_shifted"};
constexpr std::string_view kPinSave = "update_pin_content";
constexpr std::int64_t kBatch = 64;

// The acknowledged saves of one page not compacted yet, through idx_op_log_page_blob_page (its
// columns and terms as written there): sub-operation, id, stamp and, for trail saves, the trail
// (the only payload read, and only for those).
constexpr std::string_view kPageRows =
    "SELECT payload_op, op_id, hlc_ts, CASE WHEN payload_op = 'save_trail_content' THEN "
    "json_extract(CAST(payload_blob AS TEXT), '$.fields.lineage_id') END FROM op_log "
    "WHERE op_kind = 'page_blob' AND payload_page_id = ?1 AND compacted = 0 "
    "AND payload_op IN ('save_page_content', 'save_trail_content', 'update_what_matters_now', 'update_what_shifted') "
    "AND state IN ('committed', 'received') AND merge_error IS NULL";

// The acknowledged content saves of one pin (idx_op_log_pin_op_pin), with the fields each carries.
constexpr std::string_view kPinRows =
    "SELECT op_id, hlc_ts, compacted, "
    "json_type(CAST(payload_blob AS TEXT), '$.fields.content') IS 'text', "
    "json_type(CAST(payload_blob AS TEXT), '$.fields.title') IS NOT NULL FROM op_log "
    "WHERE op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT)) "
    "AND json_extract(CAST(payload_blob AS TEXT), '$.pin_id') = ?1 "
    "AND json_extract(CAST(payload_blob AS TEXT), '$.op') = 'update_pin_content' "
    "AND state IN ('committed', 'received') AND merge_error IS NULL";

// A compacted row is written anew rather than shrunk in place: a row shrunk in place leaves the
// table page it shared with a few document-sized rows nearly empty for good, while a row written
// anew lands among the other small rows and its old page is freed once its neighbours have gone
// the same way. Every column but the rowid (which nothing outside one statement reads) stays, and
// the key columns (payload_op, payload_page_id), which a compacted row leaves empty.
constexpr std::string_view kTakeRow =
    "DELETE FROM op_log WHERE op_id = ?1 AND compacted = 0 AND state IN ('committed', 'received') "
    "AND merge_error IS NULL RETURNING op_kind, doc_id, doc_id_ct, stream_id, hlc_ts, device_id, state, user_seq, "
    "applied_at, created_at, epoch, merge_attempts";
constexpr std::string_view kPutRow =
    "INSERT INTO op_log (op_id, op_kind, doc_id, doc_id_ct, stream_id, payload_blob, ciphertext, hlc_ts, device_id, "
    "state, user_seq, applied_at, created_at, merge_error, epoch, merge_attempts, compacted) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, ?9, ?10, ?11, ?12, NULL, ?13, ?14, 1)";

db::Param column(const db::Row& r, int i) {
  switch (r.storage_class(i)) {
    case db::StorageClass::Null: return db::Param(nullptr);
    case db::StorageClass::Integer: return db::Param(*r.integer(i));
    case db::StorageClass::Blob: return db::Param(db::Blob(*r.blob(i)));
    default: return db::Param(*r.text(i));
  }
}

// The walk over every page and every pin, in id order, from the op-log indexes on those ids (named:
// the kind's own index would be a pass over every row of the kind for each batch).
constexpr std::string_view kNextPages =
    "SELECT DISTINCT payload_page_id FROM op_log INDEXED BY idx_op_log_page_blob_page "
    "WHERE op_kind = 'page_blob' AND compacted = 0 AND payload_page_id > ?1 ORDER BY 1 LIMIT ?2";
constexpr std::string_view kNextPins =
    "SELECT DISTINCT json_extract(CAST(payload_blob AS TEXT), '$.pin_id') FROM op_log INDEXED BY idx_op_log_pin_op_pin "
    "WHERE op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT)) "
    "AND json_extract(CAST(payload_blob AS TEXT), '$.pin_id') > ?1 ORDER BY 1 LIMIT ?2";

// The rows acknowledged after a relay sequence number, with the page or pin they name (only
// page and pin operations are compacted; no other payload is read).
constexpr std::string_view kAcknowledgedSince =
    "SELECT user_seq, op_kind, CASE WHEN op_kind = 'page_blob' THEN payload_page_id "
    "WHEN op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT)) THEN "
    "json_extract(CAST(payload_blob AS TEXT), '$.pin_id') END "
    "FROM op_log WHERE user_seq > ?1 ORDER BY user_seq LIMIT ?2";

// The sealed copies of acknowledged rows, a batch at a time (idx_op_log_acknowledged_sealed, its
// condition as written there). Dropped in place: the rows acknowledged since the last run are the
// newest of the table, whose pages the next rows fill.
constexpr std::string_view kDropSealed =
    "UPDATE op_log SET ciphertext = NULL WHERE rowid IN (SELECT rowid FROM op_log INDEXED BY "
    "idx_op_log_acknowledged_sealed WHERE ciphertext IS NOT NULL AND state IN ('committed', 'received') LIMIT ?1)";
constexpr std::int64_t kSealedBatch = 128;

Result<std::optional<std::string>> read_meta(const db::Connection& conn, std::string_view key) {
  auto v = db::cached_query_opt(conn, "SELECT value FROM op_log_meta WHERE key = ?1", {key},
                                [](const db::Row& r) { return r.text(0); });
  if (!v) return fail(v.error());
  return std::move(*v);
}

Result<void> write_meta(const db::Connection& conn, std::string_view key, const std::string& value) {
  auto r = db::cached_run(conn, "INSERT OR REPLACE INTO op_log_meta (key, value) VALUES (?1, ?2)", {key, value});
  if (!r) return fail(r.error());
  return ok();
}

Result<std::int64_t> max_seq(const db::Connection& conn) {
  auto v = db::cached_query_opt(conn, "SELECT IFNULL(MAX(user_seq), 0) FROM op_log", {},
                                [](const db::Row& r) { return r.integer(0); });
  if (!v) return fail(v.error());
  return v->value_or(0);
}

// The stub keeps the sub-operation (and a trail save's trail); the entity's id only when the row
// has no doc_id to hold it (a received row), since its stamp is the row's own hlc_ts.
Result<bool> compact_row(const db::Connection& conn, const std::string& op_id, nlohmann::json stub,
                         std::string_view id_key, const std::string& id) {
  std::optional<db::Params> kept;
  auto taken = db::cached_for_each_row(conn, kTakeRow, {op_id}, [&](const db::Row& r) -> Result<void> {
    db::Params p;
    for (int i = 0; i < 12; ++i) p.push_back(column(r, i));
    kept = std::move(p);
    return ok();
  });
  if (!taken) return fail(taken.error());
  if (!kept) return false;
  const db::Params& k = *kept;
  if (std::holds_alternative<db::Null>(k[1].v)) stub[std::string(id_key)] = id;
  const std::string text = json::dump_compact_sorted(stub);
  auto put = db::cached_run(conn, kPutRow,
                            {op_id, k[0], k[1], k[2], k[3], db::Blob(text.begin(), text.end()), k[4], k[5], k[6], k[7],
                             k[8], k[9], k[10], k[11]});
  if (!put) return fail(put.error());
  return true;
}

struct Row {
  std::string op_id;
  std::int64_t hlc_ts = 0;
  bool compacted = false;
};

Result<std::int64_t> compact_page(const db::Connection& conn, const std::string& page_id) {
  // Per field (sub-operation, and trail for trail saves): the rows and the newest stamp.
  struct Group {
    std::vector<Row> rows;
    std::int64_t newest = INT64_MIN;
  };
  std::map<std::pair<std::string, std::optional<std::string>>, Group> groups;
  auto walked = db::cached_for_each_row(conn, kPageRows, {page_id}, [&](const db::Row& r) -> Result<void> {
    auto sub = r.text(0);
    auto id = r.text(1);
    auto stamp = r.integer(2);
    if (!sub) return fail(sub.error());
    if (!id) return fail(id.error());
    if (!stamp) return fail(stamp.error());
    std::optional<std::string> trail;
    if (*sub == "save_trail_content" && r.storage_class(3) == db::StorageClass::Text) trail = *r.text(3);
    auto& g = groups[{std::move(*sub), std::move(trail)}];
    g.newest = std::max(g.newest, *stamp);
    g.rows.push_back({std::move(*id), *stamp, false});
    return ok();
  });
  if (!walked) return fail(walked.error());
  std::int64_t n = 0;
  for (const auto& [key, g] : groups) {
    for (const auto& row : g.rows) {
      if (row.compacted || row.hlc_ts >= g.newest) continue;
      nlohmann::json stub{{"op", key.first}};
      if (key.first == "save_trail_content") stub["fields"] = {{"lineage_id", key.second ? nlohmann::json(*key.second) : nlohmann::json(nullptr)}};
      auto done = compact_row(conn, row.op_id, std::move(stub), "page_id", page_id);
      if (!done) return fail(done.error());
      n += *done ? 1 : 0;
    }
  }
  return n;
}

Result<std::int64_t> compact_pin(const db::Connection& conn, const std::string& pin_id) {
  struct PinRow : Row {
    bool content = false;
    bool title = false;
  };
  std::vector<PinRow> rows;
  auto walked = db::cached_for_each_row(conn, kPinRows, {pin_id}, [&](const db::Row& r) -> Result<void> {
    auto id = r.text(0);
    auto stamp = r.integer(1);
    auto compacted = r.integer(2);
    auto content = r.integer(3);
    auto title = r.integer(4);
    if (!id) return fail(id.error());
    if (!stamp) return fail(stamp.error());
    if (!compacted) return fail(compacted.error());
    if (!content) return fail(content.error());
    if (!title) return fail(title.error());
    PinRow row;
    row.op_id = std::move(*id);
    row.hlc_ts = *stamp;
    row.compacted = *compacted != 0;
    row.content = *content != 0;
    row.title = *title != 0;
    rows.push_back(std::move(row));
    return ok();
  });
  if (!walked) return fail(walked.error());
  std::int64_t n = 0;
  for (const auto& r : rows) {
    if (r.compacted || (!r.content && !r.title)) continue;
    // A newer save that still carries its fields, and so every field this one carried. The newest
    // save of each set of fields is never compacted, so looking at uncompacted rows is enough.
    bool covered = false;
    for (const auto& s : rows) {
      if (s.compacted || s.hlc_ts <= r.hlc_ts) continue;
      if ((r.content && !s.content) || (r.title && !s.title)) continue;
      covered = true;
      break;
    }
    if (!covered) continue;
    auto done = compact_row(conn, r.op_id, {{"op", kPinSave}}, "pin_id", pin_id);
    if (!done) return fail(done.error());
    n += *done ? 1 : 0;
  }
  return n;
}

Result<std::int64_t> compact_entity(const db::Connection& conn, bool pin, const std::string& id) {
  return pin ? compact_pin(conn, id) : compact_page(conn, id);
}

struct Work {
  Clock::time_point started;
  const Limits& limits;
  std::int64_t compacted = 0;
  std::int64_t unsealed = 0;
  bool spent() const { return Clock::now() - started >= limits.budget || (limits.yield && limits.yield()); }
};

Result<std::vector<std::string>> next_ids(const db::Connection& conn, bool pin, const std::string& after) {
  return conn.query_map(pin ? kNextPins : kNextPages, {after, kBatch}, [](const db::Row& r) -> Result<std::string> {
    if (r.storage_class(0) != db::StorageClass::Text) return std::string();
    return r.text(0);
  });
}

// The walk over every page, then every pin. Its position is "page:<id>" or "pin:<id>" (the last
// entity done), "done" at the end. Answers whether it is done.
Result<bool> sweep(const db::Connection& conn, Work& work) {
  auto at = read_meta(conn, kSweepKey);
  if (!at) return fail(at.error());
  if (*at && **at == "done") return true;
  if (!*at) {
    // The sweep covers everything acknowledged so far; the sequence cursor what comes after.
    auto seq = read_meta(conn, kSeqKey);
    if (!seq) return fail(seq.error());
    if (!*seq) {
      auto top = max_seq(conn);
      if (!top) return fail(top.error());
      if (auto w = write_meta(conn, kSeqKey, std::to_string(*top)); !w) return fail(w.error());
    }
    *at = std::string("page:");
  }
  bool pin = (*at)->starts_with("pin:");
  std::string last = (*at)->substr(pin ? 4 : 5);
  for (;;) {
    auto ids = next_ids(conn, pin, last);
    if (!ids) return fail(ids.error());
    for (const auto& id : *ids) {
      if (!id.empty()) {
        auto n = compact_entity(conn, pin, id);
        if (!n) return fail(n.error());
        work.compacted += *n;
      }
      last = id;
      if (work.spent()) {
        if (auto w = write_meta(conn, kSweepKey, (pin ? "pin:" : "page:") + last); !w) return fail(w.error());
        return false;
      }
    }
    if (static_cast<std::int64_t>(ids->size()) == kBatch) continue;
    if (pin) break;
    pin = true;
    last.clear();
  }
  if (auto w = write_meta(conn, kSweepKey, "done"); !w) return fail(w.error());
  return true;
}

// The fields of the rows acknowledged since the cursor. Answers whether it is done.
Result<bool> acknowledged_since(const db::Connection& conn, Work& work) {
  auto at = read_meta(conn, kSeqKey);
  if (!at) return fail(at.error());
  auto top = max_seq(conn);
  if (!top) return fail(top.error());
  std::int64_t cursor = 0;
  if (!*at) {
    // Before any sweep: what is acknowledged already is the sweep's.
    if (auto w = write_meta(conn, kSeqKey, std::to_string(*top)); !w) return fail(w.error());
    return true;
  }
  try {
    cursor = std::stoll(**at);
  } catch (const std::exception&) {
    cursor = 0;
  }
  // A relay that numbers from the start again (a change of relay) restarts the cursor.
  if (cursor > *top) cursor = 0;
  std::set<std::pair<bool, std::string>> seen;
  for (;;) {
    struct Acked {
      std::int64_t seq;
      std::string kind;
      std::optional<std::string> id;
    };
    auto rows = conn.query_map(kAcknowledgedSince, {cursor, kBatch}, [](const db::Row& r) -> Result<Acked> {
      auto seq = r.integer(0);
      auto kind = r.text(1);
      if (!seq) return fail(seq.error());
      if (!kind) return fail(kind.error());
      Acked a{*seq, std::move(*kind), std::nullopt};
      if (r.storage_class(2) == db::StorageClass::Text) a.id = *r.text(2);
      return a;
    });
    if (!rows) return fail(rows.error());
    for (const auto& a : *rows) {
      cursor = a.seq;
      const bool pin = a.kind == "pin_op";
      if (!a.id || (!pin && a.kind != "page_blob") || !seen.insert({pin, *a.id}).second) continue;
      auto n = compact_entity(conn, pin, *a.id);
      if (!n) return fail(n.error());
      work.compacted += *n;
      if (work.spent()) {
        if (auto w = write_meta(conn, kSeqKey, std::to_string(cursor)); !w) return fail(w.error());
        return false;
      }
    }
    if (static_cast<std::int64_t>(rows->size()) < kBatch) break;
  }
  if (auto w = write_meta(conn, kSeqKey, std::to_string(cursor)); !w) return fail(w.error());
  return true;
}

// Drops the sealed copies of acknowledged rows until none is left or the work is spent. Answers
// whether none is left.
Result<bool> drop_sealed(const db::Connection& conn, Work& work) {
  for (;;) {
    auto n = db::cached_run(conn, kDropSealed, {kSealedBatch});
    if (!n) return fail(n.error());
    work.unsealed += *n;
    if (*n < kSealedBatch) return true;
    if (work.spent()) return false;
  }
}

}  // namespace

Result<ChunkResult> run_chunk(const db::Connection& conn, const Limits& limits, Scope scope) {
  ChunkResult out;
  Work work{Clock::now(), limits};
  auto r = db::with_savepoint(conn, "op_log_compaction", [&]() -> Result<void> {
    if (scope == Scope::with_sweep) {
      auto swept = sweep(conn, work);
      if (!swept) return fail(swept.error());
      if (!*swept) {
        out.more = true;
        return ok();
      }
    }
    auto caught_up = acknowledged_since(conn, work);
    if (!caught_up) return fail(caught_up.error());
    if (!*caught_up) {
      out.more = true;
      return ok();
    }
    // Last, so that a row compacted above is not rewritten twice.
    auto unsealed = drop_sealed(conn, work);
    if (!unsealed) return fail(unsealed.error());
    out.more = !*unsealed;
    return ok();
  });
  if (!r) return fail(r.error());
  out.compacted = work.compacted;
  out.unsealed = work.unsealed;
  return out;
}

Result<std::int64_t> run(db::DbHandle& db, const Limits& given, const std::function<bool()>& stop, Scope scope) {
  Limits limits = given;
  if (!limits.yield) limits.yield = [&db] { return db.wanted(); };
  std::int64_t total = 0;
  for (;;) {
    if (stop && stop()) return total;
    ChunkResult chunk;
    {
      auto g = db.lock();
      if (!g) return fail(g.error());
      auto c = run_chunk(g->conn(), limits, scope);
      if (!c) return fail(c.error());
      chunk = *c;
    }
    total += chunk.compacted;
    if (!chunk.more) return total;
    // Whoever waits for the lock gets it before the next chunk.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<std::int64_t> compact_all(const db::Connection& conn) {
  std::int64_t total = 0;
  for (;;) {
    auto c = run_chunk(conn, Limits{std::chrono::milliseconds(1000)}, Scope::with_sweep);
    if (!c) return fail(c.error());
    total += c->compacted;
    if (!c->more) return total;
  }
}

}  // namespace velbrin::op_log::compaction
