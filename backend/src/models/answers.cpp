/*
 * Turns the composite answers into ordered JSON objects, whose keys keep the order of the
 * assignments, so moving a line changes the output text. Nested records go through their own
 * to_json and lists of records through answer_json; answer_text then prints the finished tree.
 */
#include "models/answers.h"

#include "models/read_field.h"

namespace velbrin::models {

using detail::opt_json;
using oj = nlohmann::ordered_json;

// The page stays nested under its own key, so its fields cannot collide with the two lists beside
// it.
oj PageWithLines::to_json() const {
  oj o;
  o["page"] = page.to_json();
  o["lines"] = answer_json(lines);
  o["session_markers"] = answer_json(session_markers);
  return o;
}

// preview_lines holds plain strings, which the JSON library converts directly; an empty vector
// still gives [], not null.
oj PageSummary::to_json() const {
  oj o;
  o["id"] = id;
  o["date"] = date;
  o["page_number"] = page_number;
  o["preview_lines"] = oj(preview_lines);
  o["what_matters_now"] = opt_json(what_matters_now);
  o["what_shifted"] = opt_json(what_shifted);
  o["what_shifted_complete"] = what_shifted_complete;
  o["is_open"] = is_open;
  o["parent_id"] = opt_json(parent_id);
  o["lineage_id"] = opt_json(lineage_id);
  o["line_count"] = line_count;
  o["created_at"] = created_at;
  o["content_json"] = opt_json(content_json);
  o["pin_count"] = pin_count;
  o["backlink_count"] = backlink_count;
  o["updated_at"] = opt_json(updated_at);
  return o;
}

oj PageMentionItem::to_json() const {
  oj o;
  o["page_id"] = page_id;
  o["date"] = date;
  o["page_number"] = page_number;
  o["what_matters_now"] = opt_json(what_matters_now);
  o["lineage_id"] = opt_json(lineage_id);
  o["lineage_mode"] = opt_json(lineage_mode);
  return o;
}

oj ShiftItem::to_json() const {
  oj o;
  o["date"] = date;
  o["text"] = text;
  o["what_matters_now"] = opt_json(what_matters_now);
  return o;
}

// recent_shifts needs answer_json because its elements are records, each converted by
// ShiftItem::to_json.
oj GroundData::to_json() const {
  oj o;
  o["first_write_date"] = opt_json(first_write_date);
  o["total_pages"] = total_pages;
  o["writing_dates"] = oj(writing_dates);
  o["recent_shifts"] = answer_json(recent_shifts);
  return o;
}

oj BlockWithItems::to_json() const {
  oj o;
  o["block"] = block.to_json();
  o["items"] = answer_json(items);
  return o;
}

oj PinReferenceItem::to_json() const {
  oj o;
  o["id"] = id;
  o["title"] = opt_json(title);
  o["content"] = opt_json(content);
  o["updated_at"] = updated_at;
  o["scope_label"] = scope_label;
  o["lineage_id"] = opt_json(lineage_id);
  return o;
}

// Zero counts are written too: a default result gives {"pages_moved":0,"pins_moved":0}.
oj FoldResult::to_json() const {
  oj o;
  o["pages_moved"] = pages_moved;
  o["pins_moved"] = pins_moved;
  return o;
}

}  // namespace velbrin::models
