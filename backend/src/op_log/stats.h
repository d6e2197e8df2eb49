// Op-log statistics: a read-only summary of the operation log, taken under the database lock.
//
//   auto s = op_log::stats::collect(guard.conn());
//   log->info("{}", op_log::stats::log_line(*s));   // op_log_stats total=3 ... kinds=[page_blob=3]
//   std::string answer = json::dump_compact(op_log::stats::to_json(*s));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::op_log {

struct KindCount {
  std::string kind;
  std::int64_t count = 0;
  bool operator==(const KindCount&) const = default;
};

struct OpLogStats {
  std::int64_t total = 0;
  std::vector<KindCount> by_kind;  // ascending by op_kind, byte order
  bool backfill_complete = false;
  std::optional<std::int64_t> hlc_physical_ms;  // both present or both absent
  std::optional<std::int64_t> hlc_logical;
  std::int64_t local_only = 0;
  std::int64_t pending_upload = 0;
  std::int64_t failed = 0;  // rows with a merge_error, whatever their state
  std::int64_t compacted = 0;  // acknowledged saves whose document was dropped (a newer one replaced it)
  bool operator==(const OpLogStats&) const = default;
};

namespace stats {

// The counts fail the call with the database error; the backfill flag, the compacted count and the
// stored clock never do (an unreadable one reads as false / 0 / absent).
[[nodiscard]] Result<OpLogStats> collect(const db::Connection& conn);

// "op_log_stats total={} local_only={} pending_upload={} failed={} backfill={} hlc={}/{} kinds=[{}] compacted={}"
std::string log_line(const OpLogStats& s);

// The fixed-order JSON form: total, by_kind [{kind, count}], backfill_complete, hlc_physical_ms,
// hlc_logical, local_only, pending_upload, failed, compacted.
nlohmann::ordered_json to_json(const OpLogStats& s);

}  // namespace stats

}  // namespace velbrin::op_log
