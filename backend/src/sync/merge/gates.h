// The clock gates every handler of the merge shares, and the outcome type handlers return.
//
// Newest writer wins by stamp. A tombstone stays in op_log for good, so a creation that arrives
// after the deletion of its id is refused when the deletion is newer (an equal stamp does not
// refuse). An update that changed no row is told apart: a newer row (4) from a row that has not
// arrived yet (3, held by the caller and replayed).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite.h"
#include "error/error.h"
#include "sync/merge/merge.h"

namespace velbrin::sync::merge {

// A handler's answer: an outcome, or the database error text that ends the merge.
using Step = Result<MergeOutcome>;

inline constexpr std::string_view kLogTarget = "velbrin_lib::sync::merge";

// The display text of a database error for MergeError.
std::string db_error_text(const Error& e);

// (tombstone sub-operation, JSON path of the id in its payload).
using TombstoneKey = std::pair<std::string_view, std::string_view>;

inline constexpr TombstoneKey kPinTombstones[] = {{"delete_pin", "$.pin_id"}};
inline constexpr TombstoneKey kLineageTombstones[] = {{"delete_lineage", "$.lineage_id"},
                                                      {"fold_lineage", "$.source_id"}};
inline constexpr TombstoneKey kPageTombstones[] = {{"delete_page", "$.page_id"}};

// True when a tombstone of one of the pairs is strictly newer than stamp; errors count as none.
bool create_refused_by_tombstone(const db::Connection& conn, std::span<const TombstoneKey> keys,
                                 std::string_view id, std::int64_t stamp);

// True when the row's applied_hlc_ts is below the tombstone's stamp, or there is no row (or an
// error). table is "pages" or "lineages".
bool tombstone_is_newer(const db::Connection& conn, std::string_view table, std::string_view id,
                        std::int64_t stamp);

// For an update that changed no row: 4 when the row is at least as new, 0 when older, 3 (with the
// unknown-id warning) when there is no row. table is "shared_objects" or "lineages".
MergeOutcome classify_unapplied_update(const db::Connection& conn, std::string_view table, std::string_view id,
                                       std::int64_t stamp);

}  // namespace velbrin::sync::merge
