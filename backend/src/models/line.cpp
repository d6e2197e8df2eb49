/*
 * Reads Line and SessionMarker from rows and writes them as JSON. The from_row functions look up
 * each column by name and stop at the first one that cannot be read, so the order of the reads
 * decides which error a caller sees when several columns are bad. The to_json functions emit every
 * field in that same order, from the record alone.
 */
#include "models/line.h"

#include "models/read_field.h"

namespace velbrin::models {

Result<Line> Line::from_row(const db::Row& row) {
  Line l;
  VELBRIN_READ_FIELD(l.id, row.text("id"));
  VELBRIN_READ_FIELD(l.page_id, row.text("page_id"));
  VELBRIN_READ_FIELD(l.position, row.integer("position"));
  VELBRIN_READ_FIELD(l.text, row.text("text"));
  VELBRIN_READ_FIELD(l.state, row.text("state"));
  VELBRIN_READ_FIELD(l.margin_mark, row.boolean("margin_mark"));
  VELBRIN_READ_FIELD(l.is_commitment, row.boolean("is_commitment"));
  VELBRIN_READ_FIELD(l.commitment_confirmed, row.boolean("commitment_confirmed"));
  VELBRIN_READ_FIELD(l.commitment_closed, row.boolean("commitment_closed"));
  VELBRIN_READ_FIELD(l.commitment_context, row.opt_text("commitment_context"));
  // NULL stays distinct from zero: a NULL column leaves the field empty and is written as null,
  // while a stored 0 is written as 0.
  VELBRIN_READ_FIELD(l.pause_duration_ms, row.opt_integer("pause_duration_ms"));
  VELBRIN_READ_FIELD(l.created_at, row.text("created_at"));
  return l;
}

nlohmann::ordered_json Line::to_json() const {
  using detail::opt_json;
  nlohmann::ordered_json o;
  o["id"] = id;
  o["page_id"] = page_id;
  o["position"] = position;
  o["text"] = text;
  o["state"] = state;
  o["margin_mark"] = margin_mark;
  o["is_commitment"] = is_commitment;
  o["commitment_confirmed"] = commitment_confirmed;
  o["commitment_closed"] = commitment_closed;
  o["commitment_context"] = opt_json(commitment_context);
  o["pause_duration_ms"] = opt_json(pause_duration_ms);
  o["created_at"] = created_at;
  return o;
}

Result<SessionMarker> SessionMarker::from_row(const db::Row& row) {
  SessionMarker m;
  VELBRIN_READ_FIELD(m.id, row.text("id"));
  VELBRIN_READ_FIELD(m.page_id, row.text("page_id"));
  VELBRIN_READ_FIELD(m.timestamp, row.text("timestamp"));
  VELBRIN_READ_FIELD(m.label, row.opt_text("label"));
  return m;
}

nlohmann::ordered_json SessionMarker::to_json() const {
  nlohmann::ordered_json o;
  o["id"] = id;
  o["page_id"] = page_id;
  o["timestamp"] = timestamp;
  o["label"] = detail::opt_json(label);
  return o;
}

}  // namespace velbrin::models
