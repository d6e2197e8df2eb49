#include "sync/merge/gates.h"

#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "sync/merge/statements.h"

namespace velbrin::sync::merge {
namespace {

// The stamp lookups take the table name from code only; anything else is not a table of ours.
bool is_gated_table(std::string_view t) {
  return t == "pages" || t == "lineages" || t == "shared_objects" || t == "settings";
}

Result<std::optional<std::int64_t>> row_stamp(const db::Connection& conn, std::string_view table,
                                              std::string_view id, std::string_view column = "applied_hlc_ts") {
  if (!is_gated_table(table)) return fail(fmt::format("no gated table {}", table));
  return query_opt(conn, fmt::format("SELECT {} FROM {} WHERE id = ?", column, table), {id},
                   [](const db::Row& r) { return r.integer(0); });
}

std::span<const TombstoneKey> tombstones_of(std::string_view table) {
  if (table == "shared_objects") return kPinTombstones;
  if (table == "lineages") return kLineageTombstones;
  return {};
}

// The payload (a JSON object) of the first operation a query of op_log payloads selects for id.
std::optional<nlohmann::json> first_payload(const db::Connection& conn, std::string_view sql, std::string_view id) {
  auto text = query_opt(conn, sql, {id}, [](const db::Row& r) { return r.text(0); });
  if (!text || !*text) return std::nullopt;
  auto j = nlohmann::json::parse(**text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// The payload of the newest tombstone that removed the trail (a deletion or a fold), if any, by
// stamp and then op id. The two kinds are looked up apart: each seeks through the index on its own
// id path, where one statement with both under an OR read every tombstone of the log.
std::optional<nlohmann::json> newest_trail_tombstone(const db::Connection& conn, std::string_view id) {
  struct Found {
    std::int64_t stamp;
    std::string op_id, payload;
  };
  auto newest = [&](std::string_view sql) -> std::optional<Found> {
    auto row = query_opt(conn, sql, {id}, [](const db::Row& r) -> Result<Found> {
      auto stamp = r.integer(0);
      auto op_id = r.text(1);
      auto payload = r.text(2);
      if (!stamp) return fail(stamp.error());
      if (!op_id) return fail(op_id.error());
      if (!payload) return fail(payload.error());
      return Found{*stamp, std::move(*op_id), std::move(*payload)};
    });
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
  };
  auto deleted = newest(
      "SELECT hlc_ts, op_id, CAST(payload_blob AS TEXT) FROM op_log WHERE op_kind = 'tombstone' AND "
      "json_valid(CAST(payload_blob AS TEXT)) AND json_extract(CAST(payload_blob AS TEXT), '$.lineage_id') = ?1 AND "
      "json_extract(CAST(payload_blob AS TEXT), '$.op') = 'delete_lineage' ORDER BY hlc_ts DESC, op_id DESC LIMIT 1");
  auto folded = newest(
      "SELECT hlc_ts, op_id, CAST(payload_blob AS TEXT) FROM op_log WHERE op_kind = 'tombstone' AND "
      "json_valid(CAST(payload_blob AS TEXT)) AND json_extract(CAST(payload_blob AS TEXT), '$.source_id') = ?1 AND "
      "json_extract(CAST(payload_blob AS TEXT), '$.op') = 'fold_lineage' ORDER BY hlc_ts DESC, op_id DESC LIMIT 1");
  const Found* pick = deleted ? &*deleted : nullptr;
  if (folded && (!pick || std::tie(folded->stamp, folded->op_id) > std::tie(pick->stamp, pick->op_id))) pick = &*folded;
  if (!pick) return std::nullopt;
  auto j = nlohmann::json::parse(pick->payload, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<std::string> last_known_parent(const db::Connection& conn, std::string_view id) {
  auto j = first_payload(conn,
                         "SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE op_kind = 'lineage_op' AND doc_id = ?1 "
                         "AND json_extract(CAST(payload_blob AS TEXT), '$.op') IN ('create_lineage', "
                         "'backfill_create_lineage', 'set_lineage_parent') ORDER BY hlc_ts DESC, op_id DESC LIMIT 1",
                         id);
  if (!j) return std::nullopt;
  auto f = j->find("fields");
  if (f == j->end() || !f->is_object()) return std::nullopt;
  auto p = f->find("parent_id");
  if (p == f->end() || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}

namespace {

Result<bool> trail_row_exists(const db::Connection& conn, std::string_view id) {
  auto row = query_opt(conn, "SELECT 1 FROM lineages WHERE id = ?", {id}, [](const db::Row& r) { return r.integer(0); });
  if (!row) return fail(row.error());
  return row->has_value();
}

// Follows removed trails to where their members went, a bounded number of hops (a chain of
// removals received as is can loop).
Result<std::optional<std::string>> follow_removed_trail(const db::Connection& conn, std::optional<std::string> id,
                                                        bool as_parent) {
  constexpr int kMaxHops = 64;
  for (int hop = 0; id && hop < kMaxHops; ++hop) {
    auto here = trail_row_exists(conn, *id);
    if (!here) return fail(here.error());
    if (*here) return id;
    auto tomb = newest_trail_tombstone(conn, *id);
    if (!tomb) return id;  // not arrived yet: the caller's foreign key holds the operation
    if (as_parent) {
      id = last_known_parent(conn, *id);
      continue;
    }
    const bool fold = tomb->value("op", "") == "fold_lineage";
    auto next = tomb->find(fold ? "target_id" : "target_lineage_id");
    if (next == tomb->end() || !next->is_string()) return std::optional<std::string>{};
    id = next->get<std::string>();
  }
  return std::optional<std::string>{};  // a loop of removals, or a removal to no trail
}

}  // namespace

std::string db_error_text(const Error& e) { return e.message; }

std::optional<std::int64_t> latest_tombstone_stamp(const db::Connection& conn, const TombstoneKey& key,
                                                   std::string_view id) {
  const auto& [sub_op, path] = key;
  const std::string sql = fmt::format(
      "SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT)) AND "
      "json_extract(CAST(payload_blob AS TEXT), '$.op') = ?1 AND json_extract(CAST(payload_blob AS TEXT), '{}') = ?2",
      path);
  auto newest = query_opt(conn, sql, {sub_op, id}, [](const db::Row& r) { return r.opt_integer(0); });
  if (!newest || !*newest) return std::nullopt;
  return **newest;
}

bool create_refused_by_tombstone(const db::Connection& conn, std::span<const TombstoneKey> keys, std::string_view id,
                                 std::int64_t stamp) {
  for (const auto& key : keys) {
    if (auto newest = latest_tombstone_stamp(conn, key, id); newest && *newest > stamp) return true;
  }
  return false;
}

bool tombstone_is_newer(const db::Connection& conn, std::string_view table, std::string_view id, std::int64_t stamp) {
  auto s = row_stamp(conn, table, id, table == "lineages" ? "hlc_created" : "applied_hlc_ts");
  if (!s || !*s) return true;
  return **s < stamp;
}

MergeOutcome classify_unapplied_update(const db::Connection& conn, std::string_view table, std::string_view id,
                                       std::int64_t stamp) {
  auto s = row_stamp(conn, table, id);
  if (s && *s) return **s >= stamp ? MergeOutcome::Skipped : MergeOutcome::Applied;
  // A row removed here by a tombstone never comes back for an update: holding the update would
  // replay it on every pass for good.
  if (s && create_refused_by_tombstone(conn, tombstones_of(table), id, std::numeric_limits<std::int64_t>::min()))
    return MergeOutcome::Skipped;
  logging::logger(kLogTarget)->warn("merge: {} op for unknown id={} — create op may have been missed", table, id);
  return MergeOutcome::Malformed;
}

Result<std::optional<std::string>> live_trail(const db::Connection& conn, const std::optional<std::string>& id) {
  return follow_removed_trail(conn, id, false);
}

Result<std::optional<std::string>> live_parent_trail(const db::Connection& conn, const std::optional<std::string>& id) {
  return follow_removed_trail(conn, id, true);
}

}  // namespace velbrin::sync::merge
