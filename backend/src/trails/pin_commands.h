// The pin commands and lookups: pins are rows of `shared_objects`, scoped to a trail or global
// (lineage_id NULL), ordered by position within one scope and object type.
//
//   auto pin = trails::create_pin(db, engine, slot, trail_id, page_id, "note", content, std::nullopt);
//   trails::reorder_pins(db, engine, slot, {b_id, a_id});        // positions 1, 2 in one transaction
//   auto list = trails::get_pins(db, trail_id);                   // the trail and its ancestors
//   auto hits = trails::search_pins_for_mention(db, "draft", 10, trail_id);
//
// Changing bodies record one pin_op (or a tombstone for delete_pin) and nudge the sync worker
// under the same hold of the database lock, except create_pin (nudge in a second hold) and
// reorder_pins (transaction in the first hold, recording and nudge in a second). Lookups are read
// only. Walks up the trail chain use a UNION recursion capped at 1001 trails, so a cycle left by
// merged operations ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "error/error.h"
#include "models/answers.h"
#include "models/pin.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::trails {

// The scope label of a pin without a (live) trail.
inline constexpr std::string_view kGlobalScopeLabel = "global";
// The mention search's limit when the caller's is below 1.
inline constexpr std::int64_t kDefaultMentionLimit = 50;

[[nodiscard]] Result<models::SharedObject> create_pin(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                      sync::config::WorkerSlot& slot,
                                                      const std::optional<std::string>& lineage_id,
                                                      std::string_view source_page_id, std::string_view object_type,
                                                      std::string_view content,
                                                      const std::optional<std::string>& title);
[[nodiscard]] Result<void> delete_pin(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                      std::string_view id);
[[nodiscard]] Result<void> reorder_pins(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                        const std::vector<std::string>& ids);
[[nodiscard]] Result<std::vector<models::SharedObject>> get_pins(db::DbHandle& db,
                                                                 const std::optional<std::string>& lineage_id);
[[nodiscard]] Result<void> update_pin_scope(db::DbHandle& db, op_log::OpLogEngine& engine,
                                            sync::config::WorkerSlot& slot, std::string_view id,
                                            const std::optional<std::string>& lineage_id);
[[nodiscard]] Result<void> update_pin_status(db::DbHandle& db, op_log::OpLogEngine& engine,
                                             sync::config::WorkerSlot& slot, std::string_view id,
                                             std::string_view status);
[[nodiscard]] Result<void> update_pin_content(db::DbHandle& db, op_log::OpLogEngine& engine,
                                              sync::config::WorkerSlot& slot, std::string_view id,
                                              std::string_view content, const std::optional<std::string>& title);
[[nodiscard]] Result<void> update_pin_auto_insert(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                  sync::config::WorkerSlot& slot, std::string_view id,
                                                  bool auto_insert);

// Ends a pin's divergence on this device only (no operation, no nudge): "keep" clears the flag,
// "update" also replaces the content and stamps updated_at. The action is compared exactly.
[[nodiscard]] Result<void> resolve_pin_divergence(db::DbHandle& db, std::string_view pin_id, std::string_view action,
                                                  const std::optional<std::string>& new_content);

[[nodiscard]] Result<std::vector<models::PageMentionItem>> get_backlinks_for_pin(db::DbHandle& db,
                                                                                 std::string_view pin_id);
[[nodiscard]] Result<std::optional<models::PinReferenceItem>> get_pin_for_reference(db::DbHandle& db,
                                                                                    std::string_view pin_id);
[[nodiscard]] Result<std::vector<models::SharedObject>> get_carry_forward_pins(db::DbHandle& db,
                                                                               std::string_view lineage_id);
[[nodiscard]] Result<std::vector<models::PinReferenceItem>> search_pins_for_mention(
    db::DbHandle& db, std::string_view query, std::int64_t limit, const std::optional<std::string>& lineage_id);

}  // namespace velbrin::trails
