/*
 * Reads a summary of the operation log from the database into one OpLogStats and renders it as a
 * log line or as JSON. collect runs the count queries first and returns at the first one that
 * fails, then reads the backfill flag, the compacted count and the clock, where a failed read
 * leaves a default instead. The two renderers work from the struct alone, so they need no
 * connection and can run after the caller has let it go.
 */
#include "op_log/stats.h"

#include <algorithm>

#include <fmt/format.h>

namespace velbrin::op_log::stats {

namespace {

// Takes column 0 of the single row an aggregate gives. SUM over no rows is NULL, so the callers
// wrap it in IFNULL to get 0.
Result<std::int64_t> count(const db::Connection& conn, std::string_view sql) {
  return conn.query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
}

std::string opt_debug(const std::optional<std::int64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

}  // namespace

Result<OpLogStats> collect(const db::Connection& conn) {
  OpLogStats s;
  // The counts come from op_log_counts, which the log's triggers keep as rows come and go, so this
  // costs the same on a log of any length. They are read only while the log itself is there.
  auto total = count(conn, "SELECT IFNULL(SUM(n), 0) FROM op_log_counts WHERE EXISTS (SELECT 1 FROM op_log)");
  // The query names op_log, so a missing log table fails here even though the sum comes from
  // op_log_counts.
  if (!total) return fail(total.error());
  auto local = count(conn, "SELECT IFNULL(SUM(n), 0) FROM op_log_counts WHERE state = 'local_only'");
  if (!local) return fail(local.error());
  auto pending = count(conn, "SELECT IFNULL(SUM(n), 0) FROM op_log_counts WHERE state = 'pending_upload'");
  if (!pending) return fail(pending.error());
  // Failure is independent of state: a pending_upload row with a merge error counts in both
  // figures, so the figures need not add up to total.
  auto failed = count(conn, "SELECT IFNULL(SUM(n), 0) FROM op_log_counts WHERE failed = 1");
  if (!failed) return fail(failed.error());
  // HAVING leaves out a kind whose count has fallen to zero, as grouping the log itself would.
  auto kinds = conn.query_map(
      "SELECT op_kind, SUM(n) FROM op_log_counts GROUP BY op_kind HAVING SUM(n) > 0 ORDER BY op_kind", {},
      [](const db::Row& r) -> Result<KindCount> {
        auto k = r.text(0);
        if (!k) return fail(k.error());
        auto n = r.integer(1);
        if (!n) return fail(n.error());
        return KindCount{std::move(*k), *n};
      });
  if (!kinds) return fail(kinds.error());
  s.total = *total;
  s.local_only = *local;
  s.pending_upload = *pending;
  s.failed = *failed;
  s.by_kind = std::move(*kinds);

  auto flag = conn.query_row("SELECT value FROM op_log_meta WHERE key = 'backfill_complete'", {},
                             [](const db::Row& r) { return r.text(0); });
  // Only the exact text "true" counts; "TRUE", "1" or a missing row gives false.
  s.backfill_complete = flag && *flag == "true";
  auto compacted = conn.query_row("SELECT CAST(value AS INTEGER) FROM op_log_meta WHERE key = 'compacted_count'", {},
                                  [](const db::Row& r) { return r.integer(0); });
  s.compacted = compacted ? std::max<std::int64_t>(0, *compacted) : 0;

  auto clock = conn.query_row("SELECT physical_ms, logical FROM hlc_state WHERE id = 1", {},
                              [](const db::Row& r) -> Result<std::pair<std::int64_t, std::int64_t>> {
                                auto p = r.integer(0);
                                if (!p) return fail(p.error());
                                auto l = r.integer(1);
                                if (!l) return fail(l.error());
                                return std::pair{*p, *l};
                              });
  // Both parts come from one row, so they are set together or not at all.
  if (clock) {
    s.hlc_physical_ms = clock->first;
    s.hlc_logical = clock->second;
  }
  return s;
}

std::string log_line(const OpLogStats& s) {
  std::string kinds;
  for (const auto& k : s.by_kind) {
    if (!kinds.empty()) kinds.push_back(' ');
    kinds += fmt::format("{}={}", k.kind, k.count);
  }
  return fmt::format("op_log_stats total={} local_only={} pending_upload={} failed={} backfill={} hlc={}/{} kinds=[{}] compacted={}",
                     s.total, s.local_only, s.pending_upload, s.failed, s.backfill_complete ? "true" : "false",
                     opt_debug(s.hlc_physical_ms), opt_debug(s.hlc_logical), kinds, s.compacted);
}

nlohmann::ordered_json to_json(const OpLogStats& s) {
  // An absent value is written as null, so its key stays in the object.
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json o;
  o["total"] = s.total;
  auto kinds = nlohmann::ordered_json::array();
  for (const auto& k : s.by_kind) {
    nlohmann::ordered_json e;
    e["kind"] = k.kind;
    e["count"] = k.count;
    kinds.push_back(std::move(e));
  }
  o["by_kind"] = std::move(kinds);
  o["backfill_complete"] = s.backfill_complete;
  o["hlc_physical_ms"] = opt(s.hlc_physical_ms);
  o["hlc_logical"] = opt(s.hlc_logical);
  o["local_only"] = s.local_only;
  o["pending_upload"] = s.pending_upload;
  o["failed"] = s.failed;
  o["compacted"] = s.compacted;
  return o;
}

}  // namespace velbrin::op_log::stats
