// The command-table rows of the commands module: content, search, mention, page, day and focus
// commands, then the line and block commands. Each wrapper reads the managed state in the order
// db, engine, workerSlot, then the arguments in the body's parameter order, and runs the body only
// when every input was read. The line rows take the op-log engine and the worker slot (each change
// is recorded and nudges the sync worker); the block rows take only the database.
#include "commands/register.h"

#include "commands/blocks.h"
#include "commands/day_pages.h"
#include "commands/days.h"
#include "commands/lines.h"
#include "commands/navigation.h"
#include "commands/page_content.h"
#include "commands/page_delete.h"
#include "commands/page_search.h"
#include "commands/sessions.h"
#include "commands/thread.h"
#include "db/handle.h"
#include "dispatch/call.h"
#include "dispatch/value.h"
#include "models/save_line_input.h"
#include "op_log/engine.h"
#include "search/index.h"
#include "sync/config/worker_slot.h"

namespace velbrin::commands {

using dispatch::Call;
using dispatch::CommandTable;
using dispatch::Document;
using dispatch::Mode;
using dispatch::Outcome;
using dispatch::RecordReader;
using dispatch::answer;
using dispatch::answer_value;
using dispatch::unpack;

namespace {

using WorkerSlot = sync::config::WorkerSlot;

// ---- Content, search and mention ----

Outcome save_page_content_cmd(Call& call) {
  // Each read yields a result that must be unwrapped: for managed state the first star opens the
  // result and the second reaches the object, while an argument needs one star. State is read
  // first, so a call that lacks both the engine and pageId fails on the engine.
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  VELBRIN_TRY(content_json, call.args().text("contentJson"));
  // yjsState may be left out. No default is put in its place, so what its absence means is decided
  // by the body.
  VELBRIN_TRY(yjs_state, call.args().opt_bytes("yjsState"));
  return answer(commands::save_page_content(**db, **engine, **slot, *page_id, *content_json, *yjs_state));
}

// Takes the same three arguments as save_page_content_cmd but reads no worker slot, so the body is
// handed nothing to nudge the sync worker with. Keep the two wrappers apart when changing either
// one's inputs.
Outcome save_page_content_with_pin_refresh_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  VELBRIN_TRY(content_json, call.args().text("contentJson"));
  VELBRIN_TRY(yjs_state, call.args().opt_bytes("yjsState"));
  return answer(commands::save_page_content_with_pin_refresh(**db, **engine, *page_id, *content_json, *yjs_state));
}

// Needs the database handle alone; neither the op-log engine nor the worker slot has to be present
// for this call to succeed.
Outcome load_page_content_for_modal_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  return answer(commands::load_page_content_for_modal(**db, *page_id));
}

Outcome search_pages_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(query, call.args().text("query"));
  // Both numbers are optional here, and the defaults are filled in below: a call with only a query
  // asks for offset 0 and kSearchPageSize results, and one with offset 40 and no limit asks for
  // kSearchPageSize results from 40 on. Negative or very large values are passed on unchanged.
  VELBRIN_TRY(offset, call.args().opt_integer("offset"));
  VELBRIN_TRY(limit, call.args().opt_integer("limit"));
  // The search box reads one window of results at a time, never the matching documents.
  return answer(commands::search_pages_window(**db, *query, offset->value_or(0), limit->value_or(kSearchPageSize)));
}

// The search index's rebuild, as the page shows it after each "search-reindex-progress".
Outcome search_reindex_progress_cmd(Call& call) {
  // Reads the rebuild's own status object instead of the database handle, so this wrapper does not
  // depend on "db" being there.
  VELBRIN_TRY(status, call.state<search::ReindexStatus>("searchReindex"));
  // One get() supplies all three fields, so the answer is built from a single copy. Calling get()
  // once per field could mix numbers from different moments of a running rebuild.
  const auto p = (*status)->get();
  return answer_value(dispatch::Value{{"running", p.running}, {"done", p.done}, {"total", p.total}});
}

// Unlike search_pages_cmd, the limit is required and there is no offset: a call without a limit
// fails on that argument instead of falling back to a page size.
Outcome search_pages_for_mention_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(query, call.args().text("query"));
  VELBRIN_TRY(limit, call.args().integer("limit"));
  return answer(commands::search_pages_for_mention(**db, *query, *limit));
}

Outcome get_page_for_mention_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  return answer(commands::get_page_for_mention(**db, *page_id));
}

// The argument key is "targetPageId", not the "pageId" used by the neighbouring wrappers; a caller
// sending pageId would fail on a missing argument.
Outcome get_backlinks_for_page_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(target, call.args().text("targetPageId"));
  return answer(commands::get_backlinks_for_page(**db, *target));
}

// ---- Page, day and focus ----

Outcome get_or_create_today_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  // Takes no date from the caller, so which day counts as today is settled behind this call and
  // not by the front end.
  return answer(commands::get_or_create_today(**db, **engine, **slot));
}

Outcome create_new_page_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  // The date is handed on as text just as it arrived; this wrapper checks neither its format nor
  // its range.
  VELBRIN_TRY(date, call.args().text("date"));
  return answer(commands::create_new_page(**db, **engine, **slot, *date));
}

Outcome get_focuses_for_date_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(date, call.args().text("date"));
  // Leaving out withContent means true, so a caller that wants the lighter answer has to send
  // false explicitly.
  VELBRIN_TRY(with_content, call.args().opt_boolean("withContent"));
  return answer(commands::get_focuses_for_date(**db, *date, with_content->value_or(true)));
}

Outcome update_what_shifted_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  // The text is optional here, while update_what_matters_now_cmd requires it. A missing value
  // reaches the body as absent and is not turned into an empty string.
  VELBRIN_TRY(text, call.args().opt_text("text"));
  return answer(commands::update_what_shifted(**db, **engine, **slot, *page_id, *text));
}

// All three arguments are optional and are read as date, pageNumber, pageId, yet the body takes
// page_id first. The read order decides which bad argument is reported, the call order which value
// lands where; date and page_id are both optional text, so swapping them would still compile.
Outcome get_page_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(date, call.args().opt_text("date"));
  VELBRIN_TRY(page_number, call.args().opt_integer("pageNumber"));
  VELBRIN_TRY(page_id, call.args().opt_text("pageId"));
  return answer(commands::get_page(**db, *page_id, *date, *page_number));
}

Outcome get_page_count_for_date_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(date, call.args().text("date"));
  return answer(commands::get_page_count_for_date(**db, *date));
}

Outcome get_adjacent_page_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  // The direction is plain text at this level. Which words are accepted, and what happens with
  // others, is decided in get_adjacent_page.
  VELBRIN_TRY(direction, call.args().text("direction"));
  return answer(commands::get_adjacent_page(**db, *page_id, *direction));
}

// The source is named by page id and the target by date, both of them text, so the compiler would
// not notice the two being exchanged in the call below.
Outcome clone_page_for_new_day_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(source, call.args().text("sourcePageId"));
  VELBRIN_TRY(target_date, call.args().text("targetDate"));
  return answer(commands::clone_page_for_new_day(**db, **engine, **slot, *source, *target_date));
}

Outcome get_thread_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  // Limit comes before offset here, the reverse of search_pages_cmd, and both are required. As
  // both are integers, copying the argument order from one wrapper to the other would compile and
  // quietly swap the window's start and size.
  VELBRIN_TRY(limit, call.args().integer("limit"));
  VELBRIN_TRY(offset, call.args().integer("offset"));
  VELBRIN_TRY(order_by, call.args().opt_text("orderBy"));
  return answer(commands::get_thread(**db, *limit, *offset, *order_by));
}

Outcome get_focus_lineage_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  return answer(commands::get_focus_lineage(**db, *page_id));
}

Outcome get_ground_data_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(commands::get_ground_data(**db));
}

// Changes go through the engine and the worker slot like the other recorded page edits, and the
// text must be present: to clear the field a caller has to send an empty string.
Outcome update_what_matters_now_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  VELBRIN_TRY(text, call.args().text("text"));
  return answer(commands::update_what_matters_now(**db, **engine, **slot, *page_id, *text));
}

Outcome set_focus_parent_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  // A parent id is mandatory, so this command cannot be called without one; set_focus_lineage_cmd
  // below accepts a missing id.
  VELBRIN_TRY(parent_id, call.args().text("parentId"));
  return answer(commands::set_focus_parent(**db, **engine, **slot, *page_id, *parent_id));
}

Outcome set_focus_lineage_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  // An absent lineageId is passed on as absent, which keeps "no lineage given" distinct from an
  // empty id.
  VELBRIN_TRY(lineage_id, call.args().opt_text("lineageId"));
  return answer(commands::set_focus_lineage(**db, **engine, **slot, *page_id, *lineage_id));
}

Outcome delete_focus_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  return answer(commands::delete_focus(**db, **engine, **slot, *page_id));
}

// Takes no arguments: the caller cannot narrow down which pages are considered. It passes the
// engine and the slot along, whereas cleanup_empty_day_markers_cmd works with the database alone.
Outcome cleanup_orphan_pages_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  return answer(commands::cleanup_orphan_pages(**db, **engine, **slot));
}

Outcome cleanup_empty_day_markers_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(commands::cleanup_empty_day_markers(**db));
}

Outcome save_quellane_session_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  // intendedMin and actualSec are both integers, as startedAt and endedAt are both text, and the
  // names suggest different units for the two numbers. They are passed by position with no
  // conversion, so a swapped pair would compile and be accepted here.
  VELBRIN_TRY(intended_min, call.args().integer("intendedMin"));
  VELBRIN_TRY(actual_sec, call.args().integer("actualSec"));
  VELBRIN_TRY(completed, call.args().boolean("completed"));
  VELBRIN_TRY(started_at, call.args().text("startedAt"));
  VELBRIN_TRY(ended_at, call.args().text("endedAt"));
  return answer(commands::save_quellane_session(**db, *page_id, *intended_min, *actual_sec, *completed, *started_at,
                                                *ended_at));
}

Outcome get_open_focuses_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(commands::get_open_focuses(**db));
}

Outcome get_focus_picker_list_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(commands::get_focus_picker_list(**db));
}

// Gets no engine and no worker slot, so nothing this wrapper passes on would let the body record
// an operation or nudge the sync worker.
Outcome check_and_add_session_marker_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  return answer(commands::check_and_add_session_marker(**db, *page_id));
}

Outcome get_quellane_sessions_for_date_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(date, call.args().text("date"));
  return answer(commands::get_quellane_sessions_for_date(**db, *date));
}

// Reads neither state nor arguments, hence the unnamed parameter. The value is wrapped with
// answer_value, as in search_reindex_progress_cmd, since there is no failed input to report.
Outcome local_today_cmd(Call&) { return answer_value(commands::local_today()); }

}  // namespace

// The wrappers have internal linkage, so this table is the way the rest of the program reaches
// them: a new wrapper does nothing until it has a row here. The string is the name callers use,
// and it must stay in step with them when a wrapper is renamed.
void register_page_commands(CommandTable& t) {
  t.add("save_page_content", Mode::sync, save_page_content_cmd);
  t.add("save_page_content_with_pin_refresh", Mode::sync, save_page_content_with_pin_refresh_cmd);
  t.add("load_page_content_for_modal", Mode::sync, load_page_content_for_modal_cmd);
  t.add("search_pages", Mode::sync, search_pages_cmd);
  t.add("search_pages_for_mention", Mode::sync, search_pages_for_mention_cmd);
  t.add("search_reindex_progress", Mode::sync, search_reindex_progress_cmd);
  t.add("get_page_for_mention", Mode::sync, get_page_for_mention_cmd);
  t.add("get_backlinks_for_page", Mode::sync, get_backlinks_for_page_cmd);
  t.add("get_or_create_today", Mode::sync, get_or_create_today_cmd);
  t.add("create_new_page", Mode::sync, create_new_page_cmd);
  t.add("get_focuses_for_date", Mode::sync, get_focuses_for_date_cmd);
  t.add("update_what_shifted", Mode::sync, update_what_shifted_cmd);
  t.add("local_today", Mode::sync, local_today_cmd);
  t.add("get_page", Mode::sync, get_page_cmd);
  t.add("get_page_count_for_date", Mode::sync, get_page_count_for_date_cmd);
  t.add("get_adjacent_page", Mode::sync, get_adjacent_page_cmd);
  t.add("clone_page_for_new_day", Mode::sync, clone_page_for_new_day_cmd);
  t.add("get_thread", Mode::sync, get_thread_cmd);
  t.add("get_focus_lineage", Mode::sync, get_focus_lineage_cmd);
  t.add("get_ground_data", Mode::sync, get_ground_data_cmd);
  t.add("update_what_matters_now", Mode::sync, update_what_matters_now_cmd);
  t.add("set_focus_parent", Mode::sync, set_focus_parent_cmd);
  t.add("set_focus_lineage", Mode::sync, set_focus_lineage_cmd);
  t.add("delete_focus", Mode::sync, delete_focus_cmd);
  t.add("cleanup_orphan_pages", Mode::sync, cleanup_orphan_pages_cmd);
  t.add("cleanup_empty_day_markers", Mode::sync, cleanup_empty_day_markers_cmd);
  t.add("save_quellane_session", Mode::sync, save_quellane_session_cmd);
  t.add("get_open_focuses", Mode::sync, get_open_focuses_cmd);
  t.add("get_focus_picker_list", Mode::sync, get_focus_picker_list_cmd);
  t.add("check_and_add_session_marker", Mode::sync, check_and_add_session_marker_cmd);
  t.add("get_quellane_sessions_for_date", Mode::sync, get_quellane_sessions_for_date_cmd);
}

namespace {

using WorkerSlot = sync::config::WorkerSlot;

// `input` of save_line: an object (keys in any order, a repeated key refused, other keys ignored)
// or the positional array of three; the causes are the record reader's own.
const RecordReader<models::SaveLineInput>& save_line_input_reader() {
  // Built on the first call and kept for the life of the program, so the reference returned below
  // stays valid and later calls reuse the same reader. It captures nothing, and so holds no state
  // from one call to the next.
  static const RecordReader<models::SaveLineInput> reader = [](const Document& doc,
                                                               const nlohmann::json& v) -> Result<models::SaveLineInput> {
    if (v.is_object()) {
      // The parsed object holds one value per key, so a repeat can no longer be seen in v itself
      // and has to be asked of the document. For {"a":1,"a":2} the call fails with "duplicate
      // field `a`" before any field is read.
      if (const std::string* dup = doc.first_duplicate(v)) return fail(fmt::format("duplicate field `{}`", *dup));
    }
    // An array of small integers arrives packed; the reader refuses it by its elements.
    if (v.is_binary()) return models::SaveLineInput::from_json(unpack(v));
    // Objects without repeats, plain arrays and values of any other kind all end up here, so the
    // record's own reader gives the error for a wrong shape.
    return models::SaveLineInput::from_json(v);
  };
  return reader;
}

// ---- Lines ----

Outcome save_line_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  // The custom reader is passed in so that the duplicate and packed-array handling above runs
  // before the record is built. The input is read after pageId, so a missing pageId is reported
  // first.
  VELBRIN_TRY(input, call.args().record<models::SaveLineInput>("input", save_line_input_reader()));
  return answer(commands::save_line(**db, **engine, **slot, *page_id, *input));
}

Outcome insert_line_at_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  // The position is passed on as sent; whether it is negative or past the last line is not
  // examined here.
  VELBRIN_TRY(position, call.args().integer("position"));
  VELBRIN_TRY(text, call.args().text("text"));
  return answer(commands::insert_line_at(**db, **engine, **slot, *page_id, *position, *text));
}

// The line is addressed by its own id, with no page id beside it, so the body has to find the page
// itself if it needs it. The same holds for strike_line_cmd and delete_line_cmd.
Outcome update_line_text_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(line_id, call.args().text("lineId"));
  VELBRIN_TRY(text, call.args().text("text"));
  return answer(commands::update_line_text(**db, **engine, **slot, *line_id, *text));
}

Outcome strike_line_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(line_id, call.args().text("lineId"));
  // The state is free text to this wrapper, not a flag; accepted values are a matter for
  // strike_line.
  VELBRIN_TRY(state, call.args().text("state"));
  return answer(commands::strike_line(**db, **engine, **slot, *line_id, *state));
}

Outcome delete_line_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(line_id, call.args().text("lineId"));
  return answer(commands::delete_line(**db, **engine, **slot, *line_id));
}

Outcome reorder_lines_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  // The ids are handed over in the order sent. An empty list, a repeated id or an id from another
  // page is not filtered out at this level.
  VELBRIN_TRY(line_ids, call.args().text_list("lineIds"));
  return answer(commands::reorder_lines(**db, **engine, **slot, *page_id, *line_ids));
}

// ---- Blocks ----

Outcome create_block_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  VELBRIN_TRY(block_type, call.args().text("blockType"));
  // The name is the one optional input: without it the block is still created through the same
  // call, and the body sees that no name was given.
  VELBRIN_TRY(name, call.args().opt_text("name"));
  return answer(commands::create_block(**db, *page_id, *block_type, *name));
}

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

// Addressed by item id, not block id, and without the engine or slot that update_line_text_cmd
// passes, so the two text edits differ in more than the row they touch.
Outcome update_block_item_text_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(item_id, call.args().text("itemId"));
  VELBRIN_TRY(text, call.args().text("text"));
  return answer(commands::update_block_item_text(**db, *item_id, *text));
}

// Same shape as strike_line_cmd, with the id and the state both text; keep the id first, since
// exchanging them would compile.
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

// Takes the page that inherits, not a block id, unlike promote_block_to_shared_cmd above.
Outcome get_inherited_shared_blocks_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  return answer(commands::get_inherited_shared_blocks(**db, *page_id));
}

}  // namespace

// Adds the line rows and the block rows in one go, separately from register_page_commands, so a
// table needs both calls to offer the whole module. Both functions add to the table they are
// given, and their command names do not overlap.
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

}  // namespace velbrin::commands
