// The content, search, mention, page, day and focus commands whose bodies live in the commands
// module. Each wrapper reads the managed state in the order db, engine, workerSlot, then the
// arguments in the body's parameter order, and runs the body only when every input was read.
// Rows whose bodies have not landed yet are added here when they do.
#include "lib/commands_groups.h"

#include "commands/days.h"
#include "commands/page_content.h"
#include "commands/page_search.h"
#include "db/handle.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::lib {

namespace {

using WorkerSlot = sync::config::WorkerSlot;

// ---- Content, search and mention ----

Outcome save_page_content_cmd(Call& call) {
  // The body takes these six values by position, and pageId and contentJson are both text, so
  // swapping those two would still compile. Keep the reads and the call in the same order.
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  VELBRIN_TRY(content_json, call.args().text("contentJson"));
  // yjsState may be left out; its absence is passed to the body rather than answered as an error.
  VELBRIN_TRY(yjs_state, call.args().opt_bytes("yjsState"));
  return answer(commands::save_page_content(**db, **engine, **slot, *page_id, *content_json, *yjs_state));
}

Outcome save_page_content_with_pin_refresh_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  // Unlike save_page_content, this row reads no worker slot, so it does not depend on one being
  // managed, and the body is handed nothing with which to nudge the sync worker.
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  VELBRIN_TRY(content_json, call.args().text("contentJson"));
  VELBRIN_TRY(yjs_state, call.args().opt_bytes("yjsState"));
  return answer(commands::save_page_content_with_pin_refresh(**db, **engine, *page_id, *content_json, *yjs_state));
}

// Loading needs just the database, so this row works without the engine or the worker slot.
Outcome load_page_content_for_modal_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  return answer(commands::load_page_content_for_modal(**db, *page_id));
}

// The query is passed on untouched, an empty one included, and the caller has no way to cap the
// number of results, unlike the mention search below.
Outcome search_pages_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(query, call.args().text("query"));
  return answer(commands::search_pages(**db, *query));
}

Outcome search_pages_for_mention_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(query, call.args().text("query"));
  // The limit is a required argument and is not clamped here; zero, negative and very large values
  // all reach commands::search_pages_for_mention.
  VELBRIN_TRY(limit, call.args().integer("limit"));
  return answer(commands::search_pages_for_mention(**db, *query, *limit));
}

Outcome get_page_for_mention_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  return answer(commands::get_page_for_mention(**db, *page_id));
}

Outcome get_backlinks_for_page_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  // The key is "targetPageId", not the "pageId" used by the neighbouring rows: it names the page
  // the links point to. A caller sending "pageId" would not supply this argument.
  VELBRIN_TRY(target, call.args().text("targetPageId"));
  return answer(commands::get_backlinks_for_page(**db, *target));
}

// ---- Page, day and focus ----

Outcome get_or_create_today_cmd(Call& call) {
  // No arguments are read: the caller cannot say which day is meant, so the body determines it.
  // The engine and slot are needed because the call may create a page, despite starting with
  // "get".
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  return answer(commands::get_or_create_today(**db, **engine, **slot));
}

Outcome create_new_page_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  // The date is plain text at this point; its format is not examined before the body runs.
  VELBRIN_TRY(date, call.args().text("date"));
  return answer(commands::create_new_page(**db, **engine, **slot, *date));
}

Outcome get_focuses_for_date_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(date, call.args().text("date"));
  return answer(commands::get_focuses_for_date(**db, *date));
}

// A change to the page, so it takes the engine and slot, whereas get_focuses_for_date above reads
// just the database.
Outcome update_what_shifted_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  VELBRIN_TRY(page_id, call.args().text("pageId"));
  // Leaving the text out is a valid call, and the body can tell it from an empty string.
  VELBRIN_TRY(text, call.args().opt_text("text"));
  return answer(commands::update_what_shifted(**db, **engine, **slot, *page_id, *text));
}

// Reads neither state nor arguments, so it can answer even when no database is managed. It uses
// answer_value because local_today returns a plain value, where the other bodies return a result
// that answer unpacks.
Outcome local_today_cmd(Call&) { return answer_value(commands::local_today()); }

}  // namespace

// Each name here must match what callers send, letter for letter. Names use underscores while
// argument keys such as "contentJson" use camel case. A new wrapper stays unreachable until it has
// its row.
void register_page_commands(CommandTable& t) {
  t.add("save_page_content", Mode::sync, save_page_content_cmd);
  t.add("save_page_content_with_pin_refresh", Mode::sync, save_page_content_with_pin_refresh_cmd);
  t.add("load_page_content_for_modal", Mode::sync, load_page_content_for_modal_cmd);
  t.add("search_pages", Mode::sync, search_pages_cmd);
  t.add("search_pages_for_mention", Mode::sync, search_pages_for_mention_cmd);
  t.add("get_page_for_mention", Mode::sync, get_page_for_mention_cmd);
  t.add("get_backlinks_for_page", Mode::sync, get_backlinks_for_page_cmd);
  t.add("get_or_create_today", Mode::sync, get_or_create_today_cmd);
  t.add("create_new_page", Mode::sync, create_new_page_cmd);
  t.add("get_focuses_for_date", Mode::sync, get_focuses_for_date_cmd);
  t.add("update_what_shifted", Mode::sync, update_what_shifted_cmd);
  t.add("local_today", Mode::sync, local_today_cmd);
}

}  // namespace velbrin::lib
