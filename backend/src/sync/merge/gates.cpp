#include "sync/merge/gates.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "sync/merge/statements.h"

namespace velbrin::sync::merge {
namespace {

// The stamp lookups take the table name from code only; anything else is not a table of ours.
bool is_gated_table(std::string_view t) {
  return t == "pages" || t == "lineages" || t == "shared_objects" || t == "settings";
}

Result<std::optional<std::int64_t>> row_stamp(const db::Connection& conn, std::string_view table,
                                              std::string_view id) {
  if (!is_gated_table(table)) return fail(fmt::format("no gated table {}", table));
  return query_opt(conn, fmt::format("SELECT applied_hlc_ts FROM {} WHERE id = ?", table), {id},
                   [](const db::Row& r) { return r.integer(0); });
}

}  // namespace

std::string db_error_text(const Error& e) { return e.message; }

bool create_refused_by_tombstone(const db::Connection& conn, std::span<const TombstoneKey> keys, std::string_view id,
                                 std::int64_t stamp) {
  for (const auto& [sub_op, path] : keys) {
    const std::string sql = fmt::format(
        "SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'tombstone' AND json_extract(CAST(payload_blob AS TEXT), "
        "'$.op') = ?1 AND json_extract(CAST(payload_blob AS TEXT), '{}') = ?2",
        path);
    auto newest = query_opt(conn, sql, {sub_op, id}, [](const db::Row& r) { return r.opt_integer(0); });
    if (newest && *newest && **newest && ***newest > stamp) return true;
  }
  return false;
}

bool tombstone_is_newer(const db::Connection& conn, std::string_view table, std::string_view id, std::int64_t stamp) {
  auto s = row_stamp(conn, table, id);
  if (!s || !*s) return true;
  return **s < stamp;
}

MergeOutcome classify_unapplied_update(const db::Connection& conn, std::string_view table, std::string_view id,
                                       std::int64_t stamp) {
  auto s = row_stamp(conn, table, id);
  if (s && *s) return **s >= stamp ? MergeOutcome::Skipped : MergeOutcome::Applied;
  logging::logger(kLogTarget)->warn("merge: {} op for unknown id={} — create op may have been missed", table, id);
  return MergeOutcome::Malformed;
}

}  // namespace velbrin::sync::merge
