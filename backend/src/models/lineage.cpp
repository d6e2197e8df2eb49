/*
 * Reads a Lineage from a row and writes it as JSON. parent_id is the one column that may be NULL;
 * a NULL elsewhere makes from_row return that column's error instead of a record.
 */
#include "models/lineage.h"

#include "models/read_field.h"

namespace velbrin::models {

Result<Lineage> Lineage::from_row(const db::Row& row) {
  Lineage l;
  VELBRIN_READ_FIELD(l.id, row.text("id"));
  VELBRIN_READ_FIELD(l.name, row.text("name"));
  VELBRIN_READ_FIELD(l.created_at, row.text("created_at"));
  VELBRIN_READ_FIELD(l.mode, row.text("mode"));
  VELBRIN_READ_FIELD(l.parent_id, row.opt_text("parent_id"));
  return l;
}

nlohmann::ordered_json Lineage::to_json() const {
  nlohmann::ordered_json o;
  o["id"] = id;
  o["name"] = name;
  o["created_at"] = created_at;
  o["mode"] = mode;
  o["parent_id"] = detail::opt_json(parent_id);
  return o;
}

}  // namespace velbrin::models
