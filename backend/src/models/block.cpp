/*
 * Turns rows into Block and BlockItem values, and those values into JSON objects. Each from_row
 * fills a local record through VELBRIN_READ_FIELD, which returns from the function at the first
 * column that fails, so a caller gets a complete record or an error, not a half-filled record.
 * to_json then writes the fields in the order they were read.
 */
#include "models/block.h"

#include "models/read_field.h"

namespace velbrin::models {

Result<Block> Block::from_row(const db::Row& row) {
  Block b;
  VELBRIN_READ_FIELD(b.id, row.text("id"));
  VELBRIN_READ_FIELD(b.page_id, row.text("page_id"));
  VELBRIN_READ_FIELD(b.block_type, row.text("block_type"));
  VELBRIN_READ_FIELD(b.name, row.opt_text("name"));
  VELBRIN_READ_FIELD(b.position, row.integer("position"));
  VELBRIN_READ_FIELD(b.is_shared, row.boolean("is_shared"));
  VELBRIN_READ_FIELD(b.created_at, row.text("created_at"));
  return b;
}

nlohmann::ordered_json Block::to_json() const {
  // ordered_json keeps keys in the order they are assigned, where plain nlohmann::json would sort
  // them, so moving a line here changes the output text.
  nlohmann::ordered_json o;
  o["id"] = id;
  o["page_id"] = page_id;
  o["block_type"] = block_type;
  o["name"] = detail::opt_json(name);
  o["position"] = position;
  o["is_shared"] = is_shared;
  o["created_at"] = created_at;
  return o;
}

Result<BlockItem> BlockItem::from_row(const db::Row& row) {
  BlockItem i;
  VELBRIN_READ_FIELD(i.id, row.text("id"));
  VELBRIN_READ_FIELD(i.block_id, row.text("block_id"));
  VELBRIN_READ_FIELD(i.text, row.text("text"));
  VELBRIN_READ_FIELD(i.state, row.text("state"));
  VELBRIN_READ_FIELD(i.position, row.integer("position"));
  VELBRIN_READ_FIELD(i.created_at, row.text("created_at"));
  return i;
}

nlohmann::ordered_json BlockItem::to_json() const {
  nlohmann::ordered_json o;
  o["id"] = id;
  o["block_id"] = block_id;
  o["text"] = text;
  o["state"] = state;
  o["position"] = position;
  o["created_at"] = created_at;
  return o;
}

}  // namespace velbrin::models
