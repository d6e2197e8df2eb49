/*
 * Stores and reads a page's blocks and the items inside them, using SQL on a locked database
 * handle. Each public function takes the lock once, directly or through run_update, and holds it
 * until it returns. The helpers that take a connection rely on the caller's lock and pass database
 * errors back unconverted, so the public functions turn them into strings. Reads load blocks first
 * and then attach items to each, both ordered by position.
 */
#include "commands/blocks.h"

#include "commands/navigation.h"
#include "commands/shared.h"
#include "ids/uuid.h"
#include "time/time.h"

namespace velbrin::commands {
namespace {

// The SQL must yield a single integer, the highest position in use. With positions 1, 2 and 5 the
// result is 6, so gaps are not refilled; with no rows COALESCE gives 0 and the result is 1. The
// caller must keep its lock until the insert is done, or another caller could be given the same
// number.
Result<std::int64_t> next_position(const db::Connection& conn, std::string_view sql, std::string_view id) {
  auto max = absent_if_no_rows(conn.query_row(sql, {id}, [](const db::Row& r) { return r.integer(0); }));
  if (!max) return fail(max.error());
  return max->value_or(0) + 1;
}

Result<std::vector<models::BlockItem>> items_of(const db::Connection& conn, std::string_view block_id) {
  return conn.query_map("SELECT * FROM block_items WHERE block_id = ? ORDER BY position ASC", {block_id},
                        models::BlockItem::from_row);
}

// Appends to out without clearing it, which lets get_inherited_shared_blocks collect several pages
// in one list. It runs one item query per block, and a failure leaves the earlier blocks in out,
// so callers drop the list on error.
Result<void> with_items(const db::Connection& conn, std::vector<models::Block> blocks,
                        std::vector<models::BlockWithItems>& out) {
  for (auto& b : blocks) {
    auto items = items_of(conn, b.id);
    if (!items) return fail(items.error());
    // The block is moved only here, after its id has served the item query.
    out.push_back(models::BlockWithItems{std::move(b), std::move(*items)});
  }
  return ok();
}

// Takes the lock itself, unlike the helpers above. Only a failed statement is an error: the result
// of execute is not otherwise used, so an id that matches no row still reports success.
Result<void> run_update(db::DbHandle& db, std::string_view sql, const db::Params& params) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  if (auto r = guard->conn().execute(sql, params); !r) return fail(db_error_to_string(r.error()));
  return ok();
}

}  // namespace

Result<models::BlockWithItems> create_block(db::DbHandle& db, std::string_view page_id, std::string_view block_type,
                                            const std::optional<std::string>& name) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string id = ids::new_uuid_v4();
  const std::string now = time::now_rfc3339();
  auto pos = next_position(conn, "SELECT COALESCE(MAX(position), 0) FROM blocks WHERE page_id = ?", page_id);
  if (!pos) return fail(db_error_to_string(pos.error()));
  auto ins = conn.execute(
      "INSERT INTO blocks (id, page_id, block_type, name, position, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      {id, page_id, block_type, name, *pos, now});
  if (!ins) return fail(db_error_to_string(ins.error()));
  // Reading the row back picks up columns the insert does not set, such as is_shared.
  auto block = conn.query_row("SELECT * FROM blocks WHERE id = ?", {id}, models::Block::from_row);
  if (!block) return fail(db_error_to_string(block.error()));
  // The id was generated in this call, so the item list starts empty without a query.
  return models::BlockWithItems{std::move(*block), {}};
}

Result<models::BlockItem> add_block_item(db::DbHandle& db, std::string_view block_id, std::string_view text) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string id = ids::new_uuid_v4();
  const std::string now = time::now_rfc3339();
  auto pos = next_position(conn, "SELECT COALESCE(MAX(position), 0) FROM block_items WHERE block_id = ?", block_id);
  if (!pos) return fail(db_error_to_string(pos.error()));
  // Every new item starts in state 'open'; update_block_item_state changes it later.
  auto ins = conn.execute(
      "INSERT INTO block_items (id, block_id, text, state, position, created_at) VALUES (?, ?, ?, 'open', ?, ?)",
      {id, block_id, text, *pos, now});
  if (!ins) return fail(db_error_to_string(ins.error()));
  auto item = conn.query_row("SELECT * FROM block_items WHERE id = ?", {id}, models::BlockItem::from_row);
  if (!item) return fail(db_error_to_string(item.error()));
  return item;
}

Result<std::vector<models::BlockWithItems>> get_blocks_for_page(db::DbHandle& db, std::string_view page_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  auto blocks = conn.query_map("SELECT * FROM blocks WHERE page_id = ? ORDER BY position ASC", {page_id},
                               models::Block::from_row);
  if (!blocks) return fail(db_error_to_string(blocks.error()));
  std::vector<models::BlockWithItems> out;
  if (auto r = with_items(conn, std::move(*blocks), out); !r) return fail(db_error_to_string(r.error()));
  return out;
}

Result<void> update_block_item_text(db::DbHandle& db, std::string_view item_id, std::string_view text) {
  return run_update(db, "UPDATE block_items SET text = ? WHERE id = ?", {text, item_id});
}

Result<void> update_block_item_state(db::DbHandle& db, std::string_view item_id, std::string_view state) {
  return run_update(db, "UPDATE block_items SET state = ? WHERE id = ?", {state, item_id});
}

// Sets the flag that get_inherited_shared_blocks filters on. The block stays on its own page, and
// repeating the call changes nothing.
Result<void> promote_block_to_shared(db::DbHandle& db, std::string_view block_id) {
  return run_update(db, "UPDATE blocks SET is_shared = 1 WHERE id = ?", {block_id});
}

Result<std::vector<models::BlockWithItems>> get_inherited_shared_blocks(db::DbHandle& db, std::string_view page_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  auto ancestors = focus_ancestors(conn, page_id);
  if (!ancestors) return fail(db_error_to_string(ancestors.error()));
  std::vector<models::BlockWithItems> out;
  // Results follow the order of focus_ancestors, then position within each page. If ancestors A
  // and B have shared blocks at 2 and 5, and at 1, the list is A2, A5, B1. No ancestors gives an
  // empty list, not an error.
  for (const auto& a : *ancestors) {
    auto blocks = conn.query_map("SELECT * FROM blocks WHERE page_id = ? AND is_shared = 1 ORDER BY position ASC",
                                 {a.id}, models::Block::from_row);
    if (!blocks) return fail(db_error_to_string(blocks.error()));
    if (auto r = with_items(conn, std::move(*blocks), out); !r) return fail(db_error_to_string(r.error()));
  }
  return out;
}

}  // namespace velbrin::commands
