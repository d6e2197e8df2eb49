/*
 * Reads a QuellaneSession from a row and writes it as JSON. No column is optional, so a NULL in
 * any of them ends from_row with an error and to_json needs no null handling. intended_min and
 * actual_sec pass through unconverted: 25 and 1490 stay 25 and 1490.
 */
#include "models/quellane_session.h"

#include "models/read_field.h"

namespace velbrin::models {

Result<QuellaneSession> QuellaneSession::from_row(const db::Row& row) {
  QuellaneSession s;
  VELBRIN_READ_FIELD(s.id, row.text("id"));
  VELBRIN_READ_FIELD(s.page_id, row.text("page_id"));
  VELBRIN_READ_FIELD(s.intended_min, row.integer("intended_min"));
  VELBRIN_READ_FIELD(s.actual_sec, row.integer("actual_sec"));
  VELBRIN_READ_FIELD(s.completed, row.boolean("completed"));
  VELBRIN_READ_FIELD(s.started_at, row.text("started_at"));
  VELBRIN_READ_FIELD(s.ended_at, row.text("ended_at"));
  return s;
}

nlohmann::ordered_json QuellaneSession::to_json() const {
  nlohmann::ordered_json o;
  o["id"] = id;
  o["page_id"] = page_id;
  o["intended_min"] = intended_min;
  o["actual_sec"] = actual_sec;
  o["completed"] = completed;
  o["started_at"] = started_at;
  o["ended_at"] = ended_at;
  return o;
}

}  // namespace velbrin::models
