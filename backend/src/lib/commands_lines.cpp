// The line and block commands whose bodies live in the commands module. The line rows take the
// op-log engine and the worker slot (each change is recorded and nudges the sync worker); the
// block rows take only the database. reorder_lines, add_block_item and get_inherited_shared_blocks
// follow the same shape.
#include "commands/blocks.h"
#include "commands/lines.h"
#include "db/handle.h"
#include "lib/commands_groups.h"
#include "models/save_line_input.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::lib {

namespace {

using WorkerSlot = sync::config::WorkerSlot;

// `input` of save_line: an object (keys in any order, a repeated key refused, other keys ignored)
// or the positional array of three; the causes are the record reader's own.
const RecordReader<models::SaveLineInput>& save_line_input_reader() {
  // Built on the first call and kept until the process ends, which is what makes returning a
  // reference to it valid. C++ runs this initialisation once even when several threads arrive
  // together.
  static const RecordReader<models::SaveLineInput> reader = [](const Document& doc,
                                                               const nlohmann::json& v) -> Result<models::SaveLineInput> {
    if (v.is_object()) {
      // An nlohmann object holds one value per key, so a repeat can no longer be seen in `v`; the
      // document has to be asked. With {"a":1,"a":2} the call fails with "duplicate field `a`"
      // before from_json sees the record.
      if (const std::string* dup = doc.first_duplicate(v)) return fail(fmt::format("duplicate field `{}`", *dup));
    }
    // An array of small integers arrives packed; the reader refuses it by its elements.
    if (v.is_binary()) return models::SaveLineInput::from_json(unpack(v));
    // Plain arrays, objects without a repeated key and values of any other kind, such as null or a
    // string, arrive here unfiltered, so from_json alone decides whether they are accepted and
    // with what message.
    return models::SaveLineInput::from_json(v);
  };
  return reader;
}

// ---- Lines ----

Outcome save_line_cmd(Call& call) {
  // The order of the reads is visible to callers: when several inputs are bad, the earliest read
  // decides which error is answered. In `**db` the first star opens the read result and the second
  // reaches the managed object; arguments such as `*page_id` need just the first.
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  // The reader is passed explicitly so that the duplicate-key and packed-array handling above
  // applies to this argument.
  VELBRIN_TRY(input, call.args().record<models::SaveLineInput>("input", save_line_input_reader()));
  return answer(commands::save_line(**db, **engine, **slot, *page_id, *input));
}

// The position goes on exactly as read. Nothing here compares it with the number of lines on the
// page, so a negative or too large value is for commands::insert_line_at to handle.
Outcome insert_line_at_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  VELBRIN_TRY(position, call.args().integer("position"));
  VELBRIN_TRY(text, call.args().text("text"));
  return answer(commands::insert_line_at(**db, **engine, **slot, *page_id, *position, *text));
}

// The line is named by its id alone; no pageId is read, so the body has to work out the page
// itself if it needs one.
Outcome update_line_text_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(line_id, call.args().text("lineId"));
  VELBRIN_TRY(text, call.args().text("text"));
  return answer(commands::update_line_text(**db, **engine, **slot, *line_id, *text));
}

// `state` is passed on as free text. Which words are accepted is settled in commands::strike_line,
// so a new state needs no change here.
Outcome strike_line_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(line_id, call.args().text("lineId"));
  VELBRIN_TRY(state, call.args().text("state"));
  return answer(commands::strike_line(**db, **engine, **slot, *line_id, *state));
}

// Takes the engine and slot like the other line rows, so that a removal can be recorded as well as
// an edit.
Outcome delete_line_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(line_id, call.args().text("lineId"));
  return answer(commands::delete_line(**db, **engine, **slot, *line_id));
}

// The ids travel as one list together with the page. This wrapper does not look for repeated ids,
// ids missing from the list or ids of another page; such lists reach the body as they are.
Outcome reorder_lines_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  VELBRIN_TRY(line_ids, call.args().text_list("lineIds"));
  return answer(commands::reorder_lines(**db, **engine, **slot, *page_id, *line_ids));
}

// ---- Blocks ----

Outcome create_block_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  VELBRIN_TRY(block_type, call.args().text("blockType"));
  // The name may be left out. The star in `*name` opens only the read result, so the body still
  // receives an optional value and can tell no name from an empty one.
  VELBRIN_TRY(name, call.args().opt_text("name"));
  return answer(commands::create_block(**db, *page_id, *block_type, *name));
}

// No position is read, so the caller cannot choose where the item goes; that is up to
// commands::add_block_item.
Outcome add_block_item_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(block_id, call.args().text("blockId"));
  VELBRIN_TRY(text, call.args().text("text"));
  return answer(commands::add_block_item(**db, *block_id, *text));
}

Outcome get_blocks_for_page_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  return answer(commands::get_blocks_for_page(**db, *page_id));
}

// An item is addressed by its own id, without its block or page. This row carries the text and the
// next one the state, so changing both takes two calls.
Outcome update_block_item_text_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(item_id, call.args().text("itemId"));
  VELBRIN_TRY(text, call.args().text("text"));
  return answer(commands::update_block_item_text(**db, *item_id, *text));
}

// As with strike_line, the state word is not checked before it reaches the body.
Outcome update_block_item_state_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(item_id, call.args().text("itemId"));
  VELBRIN_TRY(state, call.args().text("state"));
  return answer(commands::update_block_item_state(**db, *item_id, *state));
}

Outcome promote_block_to_shared_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(block_id, call.args().text("blockId"));
  return answer(commands::promote_block_to_shared(**db, *block_id));
}

// The page id is that of the page being viewed, not of a block, unlike promote_block_to_shared,
// which takes a blockId.
Outcome get_inherited_shared_blocks_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  return answer(commands::get_inherited_shared_blocks(**db, *page_id));
}

}  // namespace

// The wrappers are local to this file, so a row here is the one way to reach them: a wrapper
// without a row cannot be called. The quoted names are what callers send, and renaming a C++
// function leaves them untouched. Each row is registered as Mode::sync.
void register_line_commands(CommandTable& t) {
  t.add("save_line", Mode::sync, save_line_cmd);
  t.add("insert_line_at", Mode::sync, insert_line_at_cmd);
  t.add("update_line_text", Mode::sync, update_line_text_cmd);
  t.add("strike_line", Mode::sync, strike_line_cmd);
  t.add("delete_line", Mode::sync, delete_line_cmd);
  t.add("reorder_lines", Mode::sync, reorder_lines_cmd);
  t.add("create_block", Mode::sync, create_block_cmd);
  t.add("add_block_item", Mode::sync, add_block_item_cmd);
  t.add("get_blocks_for_page", Mode::sync, get_blocks_for_page_cmd);
  t.add("update_block_item_text", Mode::sync, update_block_item_text_cmd);
  t.add("update_block_item_state", Mode::sync, update_block_item_state_cmd);
  t.add("promote_block_to_shared", Mode::sync, promote_block_to_shared_cmd);
  t.add("get_inherited_shared_blocks", Mode::sync, get_inherited_shared_blocks_cmd);
}

}  // namespace velbrin::lib
