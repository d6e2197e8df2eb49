// Blocks of a page and their items; they stay on this device (nothing recorded, no nudge).
//
//   auto b = commands::create_block(db, page_id, "checklist", std::nullopt);
//   auto item = commands::add_block_item(db, b->block.id, "first");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "error/error.h"
#include "models/answers.h"
#include "models/block.h"

namespace velbrin::commands {

// Command create_block (db; pageId, blockType, name).
[[nodiscard]] Result<models::BlockWithItems> create_block(db::DbHandle& db, std::string_view page_id,
                                                          std::string_view block_type,
                                                          const std::optional<std::string>& name);
// Command add_block_item (db; blockId, text).
[[nodiscard]] Result<models::BlockItem> add_block_item(db::DbHandle& db, std::string_view block_id,
                                                       std::string_view text);
// Command get_blocks_for_page (db; pageId).
[[nodiscard]] Result<std::vector<models::BlockWithItems>> get_blocks_for_page(db::DbHandle& db,
                                                                              std::string_view page_id);
// Command update_block_item_text (db; itemId, text).
[[nodiscard]] Result<void> update_block_item_text(db::DbHandle& db, std::string_view item_id, std::string_view text);
// Command update_block_item_state (db; itemId, state).
[[nodiscard]] Result<void> update_block_item_state(db::DbHandle& db, std::string_view item_id, std::string_view state);
// Command promote_block_to_shared (db; blockId).
[[nodiscard]] Result<void> promote_block_to_shared(db::DbHandle& db, std::string_view block_id);
// Command get_inherited_shared_blocks (db; pageId): the shared blocks of the page's focus
// ancestors, nearest ancestor first; loops of parent links end the walk.
[[nodiscard]] Result<std::vector<models::BlockWithItems>> get_inherited_shared_blocks(db::DbHandle& db,
                                                                                      std::string_view page_id);

}  // namespace velbrin::commands
