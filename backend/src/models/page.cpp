/*
 * Reads a Page from a row and writes it as JSON. from_row takes the strict columns first, leaving
 * at the first failure, and the lenient yjs_state last; to_json follows the same order. A new
 * field needs a line in both functions, or it is silently left at its default or missing from the
 * JSON.
 */
#include "models/page.h"

#include "models/read_field.h"

namespace velbrin::models {

Result<Page> Page::from_row(const db::Row& row) {
  Page p;
  VELBRIN_READ_FIELD(p.id, row.text("id"));
  VELBRIN_READ_FIELD(p.date, row.text("date"));
  VELBRIN_READ_FIELD(p.page_number, row.integer("page_number"));
  VELBRIN_READ_FIELD(p.context, row.opt_text("context"));
  VELBRIN_READ_FIELD(p.what_matters_now, row.opt_text("what_matters_now"));
  VELBRIN_READ_FIELD(p.what_shifted, row.opt_text("what_shifted"));
  VELBRIN_READ_FIELD(p.what_shifted_complete, row.boolean("what_shifted_complete"));
  VELBRIN_READ_FIELD(p.what_shifted_edited, row.boolean("what_shifted_edited"));
  VELBRIN_READ_FIELD(p.voice_memo_path, row.opt_text("voice_memo_path"));
  VELBRIN_READ_FIELD(p.voice_memo_transcript, row.opt_text("voice_memo_transcript"));
  VELBRIN_READ_FIELD(p.created_at, row.text("created_at"));
  VELBRIN_READ_FIELD(p.updated_at, row.text("updated_at"));
  VELBRIN_READ_FIELD(p.parent_id, row.opt_text("parent_id"));
  VELBRIN_READ_FIELD(p.is_open, row.boolean("is_open"));
  VELBRIN_READ_FIELD(p.lineage_id, row.opt_text("lineage_id"));
  VELBRIN_READ_FIELD(p.content_json, row.opt_text("content_json"));
  // Assigned without the macro because lenient_blob has no error to pass on: it yields an optional
  // directly.
  p.yjs_state = row.lenient_blob("yjs_state");
  return p;
}

nlohmann::ordered_json Page::to_json() const {
  using detail::opt_json;
  nlohmann::ordered_json o;
  o["id"] = id;
  o["date"] = date;
  o["page_number"] = page_number;
  o["context"] = opt_json(context);
  o["what_matters_now"] = opt_json(what_matters_now);
  o["what_shifted"] = opt_json(what_shifted);
  o["what_shifted_complete"] = what_shifted_complete;
  o["what_shifted_edited"] = what_shifted_edited;
  o["voice_memo_path"] = opt_json(voice_memo_path);
  o["voice_memo_transcript"] = opt_json(voice_memo_transcript);
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  o["parent_id"] = opt_json(parent_id);
  o["is_open"] = is_open;
  o["lineage_id"] = opt_json(lineage_id);
  o["content_json"] = opt_json(content_json);
  // Tests presence, not length: an empty BLOB still writes the key, as [], and only an absent
  // value leaves it out.
  if (yjs_state) {
    auto bytes = nlohmann::ordered_json::array();
    // Each byte becomes a JSON number from 0 to 255, so the bytes 00 7F FF give [0,127,255].
    for (std::uint8_t b : *yjs_state) bytes.push_back(static_cast<int>(b));
    o["yjs_state"] = std::move(bytes);
  }
  return o;
}

}  // namespace velbrin::models
