/*
 * Recomputes a pin's status and page from the op log and the page documents instead of adjusting
 * the stored values, which is why arrival order does not matter. The listing functions at the end
 * supply pin ids, settle_pins removes repeats, and settle_pin does the work for one pin. It reads
 * the row and the oldest creation, compares stamps with the page's deletion, then searches the
 * documents for a holder where the status calls for one. Those searches see the tables as they are
 * at the call, so page content has to be stored before its pins are settled.
 */
#include "sync/merge/pin_placement.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "sync/merge/page_refresh.h"
#include "sync/merge/statements.h"

namespace velbrin::sync::merge {
namespace {

// The expressions below are those the op-log pin indexes are built on; the lookups must use them
// as written for the indexes to serve them. A stamp term or order is written +hlc_ts: on hlc_ts
// alone the planner would walk every pin operation through the kind's stamp index instead.
constexpr std::string_view kPinOpRows =
    "FROM op_log WHERE op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT)) AND "
    "json_extract(CAST(payload_blob AS TEXT), '$.pin_id') = ?1 AND ";

struct PinRow {
  std::string status;
  std::optional<std::string> source;
};

struct Creation {
  std::optional<std::string> source;
  std::string status;
  std::int64_t stamp;
};

// Two kinds of absence stay apart here: an empty outer optional means no row, while an empty
// source inside PinRow means the row exists but names no page.
Result<std::optional<PinRow>> read_pin(const db::Connection& conn, const std::string& id) {
  return query_opt(conn, "SELECT status, source_page_id FROM shared_objects WHERE id = ?", {id},
                   [](const db::Row& r) -> Result<PinRow> {
                     auto status = r.text(0);
                     if (!status) return fail(status.error());
                     auto source = r.opt_text(1);
                     if (!source) return fail(source.error());
                     return PinRow{std::move(*status), std::move(*source)};
                   });
}

// The pin's oldest creation in the log (the one its row was made from wherever it arrived first is
// older or equal; two creations of one pin name the same page).
Result<std::optional<Creation>> read_creation(const db::Connection& conn, const std::string& id) {
  // The shared fragment ends in AND, so each query built on it must add one more condition.
  // Ascending order with LIMIT 1 picks the oldest creation, and op_id settles equal stamps so the
  // choice does not depend on insertion order.
  static const std::string sql =
      "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.source_page_id'), "
      "json_extract(CAST(payload_blob AS TEXT), '$.fields.status'), hlc_ts " +
      std::string(kPinOpRows) +
      "json_extract(CAST(payload_blob AS TEXT), '$.op') IN ('create_pin', 'backfill_create_pin') "
      "ORDER BY +hlc_ts, op_id LIMIT 1";
  return query_opt(conn, sql, {id}, [](const db::Row& r) -> Result<Creation> {
    auto source = r.opt_text(0);
    if (!source) return fail(source.error());
    auto status = r.opt_text(1);
    if (!status) return fail(status.error());
    auto stamp = r.integer(2);
    if (!stamp) return fail(stamp.error());
    // A creation that carries no status counts as "open"; a missing source page stays absent and
    // makes settle_pin leave the pin alone.
    return Creation{std::move(*source), status->value_or("open"), *stamp};
  });
}

// The status of the pin's newest status change stamped after (newer) or before (older) the
// given stamp.
Result<std::optional<std::string>> status_change(const db::Connection& conn, const std::string& id, std::int64_t stamp,
                                                 bool newer) {
  // Both comparisons are strict. With a deletion stamped 100, a change at 99 is found only by the
  // older query and one at 101 only by the newer, while one at exactly 100 is found by neither.
  static const std::string after = "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.status') " +
                                   std::string(kPinOpRows) +
                                   "json_extract(CAST(payload_blob AS TEXT), '$.op') = 'update_pin_status' AND "
                                   "hlc_ts > ?2 ORDER BY hlc_ts DESC, op_id DESC LIMIT 1";
  static const std::string before = "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.status') " +
                                    std::string(kPinOpRows) +
                                    "json_extract(CAST(payload_blob AS TEXT), '$.op') = 'update_pin_status' AND "
                                    "hlc_ts < ?2 ORDER BY hlc_ts DESC, op_id DESC LIMIT 1";
  auto v = query_opt(conn, newer ? after : before, {id, stamp}, [](const db::Row& r) { return r.opt_text(0); });
  if (!v) return fail(v.error());
  // No matching operation and a newest operation without a status both come back as absent, so
  // callers fall back the same way.
  if (!*v || !**v) return std::optional<std::string>{};
  return std::move(**v);
}

// The page that carries the pin's block with the newest content stamp, ties to the smaller id.
Result<std::optional<std::string>> holding_page(const db::Connection& conn, const std::string& id) {
  // The SQL instr test only narrows the candidates, since the id may also occur in plain text or
  // in a pinRef node. The parsed document decides whether the block is really pinned there.
  std::optional<std::string> holder;
  auto walked = for_each_row(
      conn,
      "SELECT id, content_json FROM pages WHERE content_json IS NOT NULL AND instr(content_json, ?1) > 0 "
      "ORDER BY hlc_content DESC, id ASC",
      {id}, [&](const db::Row& r) -> Result<void> {
        // Rows come in order of preference, so the first match wins. The walk can be ended early
        // only by an error, so later rows are passed over without being parsed.
        if (holder) return ok();
        auto page = r.text(0);
        if (!page) return fail(page.error());
        auto doc = r.text(1);
        if (!doc) return fail(doc.error());
        const auto pinned = pinned_block_ids(*doc);
        if (std::find(pinned.begin(), pinned.end(), id) != pinned.end()) holder = std::move(*page);
        return ok();
      });
  if (!walked) return fail(walked.error());
  return holder;
}

// Works in three stages: decide whether the pin is loose and what status the deletion found, let a
// newer status change override that, then look for a holding page unless the result is closed. A
// pin that is not loose returns early with its row untouched.
Result<void> settle_pin(const db::Connection& conn, const std::string& id) {
  auto row = read_pin(conn, id);
  if (!row) return fail(row.error());
  if (!*row) return ok();
  auto creation = read_creation(conn, id);
  if (!creation) return fail(creation.error());

  // The deletion that took the pin from its page, if any (0 for a pin known from a snapshot only).
  std::int64_t deleted = 0;
  // The pin's status just before the deletion, which matters below only when it is "closed".
  std::string before_deletion;
  if (*creation) {
    const Creation& c = **creation;
    if (!c.source) return ok();
    const auto d = latest_delete_page_tombstone(conn, *c.source);
    // An equal stamp does not loosen the pin: one created at 50 stays put for a deletion at 50 and
    // becomes loose for one at 51.
    if (!d || *d <= c.stamp) return ok();
    deleted = *d;
    auto older = status_change(conn, id, deleted, false);
    if (!older) return fail(older.error());
    before_deletion = older->value_or(c.status);
  } else {
    // Without a creation there is no deletion stamp to compare, so the row itself must show the
    // loose state. deleted stays 0, which lets any status change with a positive stamp count as
    // newer.
    if ((*row)->status != "orphaned" || (*row)->source) return ok();
    before_deletion = "orphaned";
  }

  auto newer = status_change(conn, id, deleted, true);
  if (!newer) return fail(newer.error());
  std::string status;
  std::optional<std::string> source;
  // status stays empty when neither a newer change nor a closed pin fixes it; the empty value
  // tells the next step to derive it from the holder.
  if (*newer || before_deletion == "closed") {
    status = newer->value_or(before_deletion);
  }
  // A closed pin skips the search and so ends with a NULL page. A status set by a newer change is
  // kept even without a holder: "open" with no page found stays "open" with a NULL page, whereas
  // an empty status would become "orphaned".
  if (status != "closed") {
    auto holder = holding_page(conn, id);
    if (!holder) return fail(holder.error());
    source = std::move(*holder);
    if (status.empty()) status = source ? "open" : "orphaned";
  }
  // Settling a pin already in place writes nothing, so repeated calls are harmless to the row.
  if ((*row)->status == status && (*row)->source == source) return ok();
  auto n = run(conn, "UPDATE shared_objects SET status = ?, source_page_id = ? WHERE id = ?", {status, source, id});
  if (!n) return fail(n.error());
  return ok();
}

Result<std::vector<std::string>> ids(const db::Connection& conn, std::string_view sql, std::string_view key) {
  std::vector<std::string> out;
  auto walked = for_each_row(conn, sql, {key}, [&](const db::Row& r) -> Result<void> {
    auto id = r.opt_text(0);
    if (!id) return fail(id.error());
    // NULL ids are dropped rather than reported as errors.
    if (*id) out.push_back(std::move(**id));
    return ok();
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace

// Each pin is settled on its own, and rows updated before an error are not undone here.
Result<void> settle_pins(const db::Connection& conn, std::vector<std::string> pin_ids) {
  std::set<std::string> seen;
  for (const auto& id : pin_ids) {
    if (!seen.insert(id).second) continue;
    if (auto r = settle_pin(conn, id); !r) return r;
  }
  return ok();
}

// Reads the current table, so a pin whose source_page_id has already been cleared or moved is no
// longer listed.
Result<std::vector<std::string>> pins_placed_on(const db::Connection& conn, std::string_view page_id) {
  return ids(conn, "SELECT id FROM shared_objects WHERE source_page_id = ?1 ORDER BY id", page_id);
}

Result<std::vector<std::string>> pins_made_on(const db::Connection& conn, std::string_view page_id) {
  // DISTINCT is needed because one pin can have several creation operations in the log, for
  // example a create_pin and a backfill_create_pin.
  return ids(conn,
             "SELECT DISTINCT json_extract(CAST(payload_blob AS TEXT), '$.pin_id') FROM op_log WHERE op_kind = 'pin_op' "
             "AND json_valid(CAST(payload_blob AS TEXT)) AND "
             "json_extract(CAST(payload_blob AS TEXT), '$.fields.source_page_id') = ?1 AND "
             "json_extract(CAST(payload_blob AS TEXT), '$.op') IN ('create_pin', 'backfill_create_pin')",
             page_id);
}

Result<std::optional<std::int64_t>> newest_pin_taken_after(const db::Connection& conn, std::string_view page_id,
                                                           std::int64_t stamp) {
  // MAX without matching rows still returns one row holding NULL, so the column is read as
  // optional; the absent answer comes from that NULL.
  auto newest = query_opt(
      conn,
      "SELECT MAX(+hlc_ts) FROM op_log WHERE op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT)) AND "
      "json_extract(CAST(payload_blob AS TEXT), '$.fields.source_page_id') = ?1 AND "
      "json_extract(CAST(payload_blob AS TEXT), '$.op') IN ('create_pin', 'backfill_create_pin') AND +hlc_ts > ?2",
      {page_id, stamp}, [](const db::Row& r) { return r.opt_integer(0); });
  if (!newest) return fail(newest.error());
  if (!*newest) return std::optional<std::int64_t>{};
  return **newest;
}

}  // namespace velbrin::sync::merge
