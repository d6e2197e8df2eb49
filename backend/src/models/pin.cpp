/*
 * Reads a SharedObject from a plain or a joined row and writes it as JSON. Both public readers go
 * through read_pin and differ only in the flag they pass, so a change to a column there affects
 * both.
 */
#include "models/pin.h"

#include "models/read_field.h"

namespace velbrin::models {

namespace {

// Strict columns return their error at once, while the lenient ones are assigned directly and
// cannot end the reading.
Result<SharedObject> read_pin(const db::Row& row, bool joined) {
  SharedObject s;
  VELBRIN_READ_FIELD(s.id, row.text("id"));
  VELBRIN_READ_FIELD(s.lineage_id, row.opt_text("lineage_id"));
  VELBRIN_READ_FIELD(s.source_page_id, row.opt_text("source_page_id"));
  // Without the flag the field stays empty even if the row happens to have such a column, and
  // to_json then writes null.
  if (joined) s.source_page_lineage_id = detail::lenient_text(row, "source_page_lineage_id");
  VELBRIN_READ_FIELD(s.object_type, row.text("object_type"));
  VELBRIN_READ_FIELD(s.title, row.opt_text("title"));
  VELBRIN_READ_FIELD(s.content, row.text("content"));
  VELBRIN_READ_FIELD(s.status, row.text("status"));
  VELBRIN_READ_FIELD(s.position, row.integer("position"));
  // Any non-zero INTEGER counts as true; a TEXT such as 'yes' gives false.
  s.auto_insert = detail::lenient_bool(row, "auto_insert");
  s.diverged = detail::lenient_bool(row, "diverged");
  VELBRIN_READ_FIELD(s.created_at, row.text("created_at"));
  VELBRIN_READ_FIELD(s.updated_at, row.text("updated_at"));
  return s;
}

}  // namespace

Result<SharedObject> SharedObject::from_row(const db::Row& row) { return read_pin(row, false); }
Result<SharedObject> SharedObject::from_joined_row(const db::Row& row) { return read_pin(row, true); }

nlohmann::ordered_json SharedObject::to_json() const {
  using detail::opt_json;
  nlohmann::ordered_json o;
  o["id"] = id;
  o["lineage_id"] = opt_json(lineage_id);
  o["source_page_id"] = opt_json(source_page_id);
  o["source_page_lineage_id"] = opt_json(source_page_lineage_id);
  o["object_type"] = object_type;
  o["title"] = opt_json(title);
  o["content"] = content;
  o["status"] = status;
  o["position"] = position;
  o["auto_insert"] = auto_insert;
  o["diverged"] = diverged;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

}  // namespace velbrin::models
