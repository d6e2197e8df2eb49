// The clock gates every handler of the merge shares, and the outcome type handlers return.
//
// Newest writer wins by stamp. A tombstone stays in op_log for good, so a creation that arrives
// after the deletion of its id is refused when the deletion is newer (an equal stamp does not
// refuse). An update that changed no row is told apart: a newer row (4) from a row that has not
// arrived yet (3, held by the caller and replayed).
#pragma once

#include <cstdint>
#include <optional>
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

// (tombstone sub-operation, JSON path of the id) for the page removals that leave no deletion.
inline constexpr TombstoneKey kPageCleanupTombstone = {"cleanup_orphan_page", "$.page_id"};

// The newest stamp in op_log of a tombstone of the pair's sub-operation whose payload names id at
// the pair's path; absent when there is none (errors and NULL read as absent). The path is one of
// the constant pairs above, never outside text.
std::optional<std::int64_t> latest_tombstone_stamp(const db::Connection& conn, const TombstoneKey& key,
                                                   std::string_view id);

// True when a tombstone of one of the pairs is strictly newer than stamp; errors count as none.
bool create_refused_by_tombstone(const db::Connection& conn, std::span<const TombstoneKey> keys,
                                 std::string_view id, std::int64_t stamp);

// True when the row is older than the tombstone, or there is no row (or an error). table is
// "pages" (judged by the row stamp) or "lineages" (judged by the creation stamp: a trail's
// removal wins over field changes made concurrently on another device).
bool tombstone_is_newer(const db::Connection& conn, std::string_view table, std::string_view id,
                        std::int64_t stamp);

// For an update that changed no row: 4 when the row is at least as new, 0 when older; when there is
// no row, 4 if a tombstone removed it and 3 (with the unknown-id warning) otherwise. table is
// "shared_objects" or "lineages".
MergeOutcome classify_unapplied_update(const db::Connection& conn, std::string_view table, std::string_view id,
                                       std::int64_t stamp);

// A trail an operation assigns (a page's or pin's trail), with trails removed here replaced by where
// their members went: the fold's target, or the deletion's target (absent when none). A trail
// that is here, or that has not arrived yet, is returned as is.
[[nodiscard]] Result<std::optional<std::string>> live_trail(const db::Connection& conn,
                                                            const std::optional<std::string>& id);

// The same for a trail's parent: a removed parent is replaced by its own last known parent, as the
// removal lifts child trails.
[[nodiscard]] Result<std::optional<std::string>> live_parent_trail(const db::Connection& conn,
                                                                   const std::optional<std::string>& id);

// The parent the trail asked for by its own newest parent operation recorded here (creation or
// parent change), absent when none names one.
[[nodiscard]] std::optional<std::string> last_known_parent(const db::Connection& conn, std::string_view id);

}  // namespace velbrin::sync::merge
