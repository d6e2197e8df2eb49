// The trail commands: listing, creating, renaming, re-parenting, folding and deleting trails (rows
// of `lineages`), and the read-only trail page lists and counts.
//
//   auto trail = trails::create_lineage(db, engine, slot, "Morning pages", std::nullopt, std::nullopt);
//   auto moved = trails::set_lineage_parent(db, engine, slot, child_id, trail->id);
//   auto fold  = trails::fold_lineage(db, engine, slot, child_id, trail->id);   // {"pages_moved", "pins_moved"}
//
// Each body holds the database lock from its first statement to its answer; its statements commit
// one by one (no enclosing transaction), and a changing body records its operation and nudges the
// sync worker under that same hold. `create_lineage` alone nudges in a second hold.
//
// The hierarchy: following parent_id from any trail ends at a top-level trail. Merged operations
// from two devices can still leave a cycle in the stored rows, so every walk up the chain is
// bounded (see ancestor_walk) and never loops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/handle.h"
#include "error/error.h"
#include "models/answers.h"
#include "models/lineage.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::trails {

// The most parent reads one walk makes before it gives up.
inline constexpr int kMaxAncestorReads = 1000;

// Whether `guard` is `start` or one of its ancestors. Reads "SELECT parent_id FROM lineages WHERE
// id = ?" per level; the 1001st read, or coming back to a trail already visited (a cycle, which
// would reach the 1001st read in the end), fails with "ancestor_chain_too_deep".
[[nodiscard]] Result<bool> ancestor_walk(const db::Connection& conn, std::string_view start, std::string_view guard);

[[nodiscard]] Result<std::vector<models::Lineage>> get_lineages(db::DbHandle& db);
[[nodiscard]] Result<std::vector<models::PageSummary>> get_lineage_path(db::DbHandle& db, std::string_view lineage_id);
[[nodiscard]] Result<models::Lineage> create_lineage(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                     sync::config::WorkerSlot& slot, std::string_view name,
                                                     const std::optional<std::string>& mode,
                                                     const std::optional<std::string>& parent_id);
[[nodiscard]] Result<models::Lineage> rename_lineage(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                     sync::config::WorkerSlot& slot, std::string_view lineage_id,
                                                     std::string_view new_name);
[[nodiscard]] Result<void> delete_lineage(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                          std::string_view lineage_id,
                                          const std::optional<std::string>& target_lineage_id);
[[nodiscard]] Result<models::Lineage> set_lineage_parent(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                         sync::config::WorkerSlot& slot, std::string_view lineage_id,
                                                         const std::optional<std::string>& new_parent_id);
[[nodiscard]] Result<models::FoldResult> fold_lineage(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                      sync::config::WorkerSlot& slot, std::string_view source_id,
                                                      std::string_view target_id);

// "SELECT COUNT(*) FROM pages WHERE lineage_id = ?"
[[nodiscard]] Result<std::int64_t> count_pages_of_lineage(const db::Connection& conn, std::string_view lineage_id);
// "SELECT COUNT(*) FROM shared_objects WHERE lineage_id = ?"
[[nodiscard]] Result<std::int64_t> count_pins_of_lineage(const db::Connection& conn, std::string_view lineage_id);

// A trail count: [lineage_id, count]; the id is null only for the global pins.
struct TrailCount {
  std::optional<std::string> lineage_id;
  std::int64_t count = 0;
  nlohmann::ordered_json to_json() const;
  bool operator==(const TrailCount&) const = default;
};

[[nodiscard]] Result<std::vector<models::PageWithLines>> get_trail_pages(db::DbHandle& db, std::string_view lineage_id);
[[nodiscard]] Result<std::vector<TrailCount>> get_trail_page_counts(db::DbHandle& db);
[[nodiscard]] Result<std::vector<TrailCount>> get_trail_pin_counts(db::DbHandle& db);

}  // namespace velbrin::trails
