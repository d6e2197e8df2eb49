/*
 * Turns commands invoked by name from the page into calls of the trails functions. Control runs
 * from the table row to a wrapper, which resolves its managed state, reads its arguments by key,
 * calls the function and hands the result to answer, which makes the Outcome. The first lookup
 * that fails ends the wrapper with its own error, so the order of the lookups decides which error
 * the page sees. The wrappers hold no state between calls and leave checks of names, ids and
 * actions to the functions they call.
 */
#include "trails/register.h"

#include "db/handle.h"
#include "dispatch/call.h"
#include "dispatch/value.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"
#include "trails/continuous_trail.h"
#include "trails/lineage_commands.h"
#include "trails/pin_commands.h"
#include "trails/settings_commands.h"

namespace velbrin::trails {

namespace {

using dispatch::Call;
using dispatch::Outcome;
using dispatch::answer;

// The state of a changing command: the database, the op-log engine and the worker slot.
#define VELBRIN_WRITE_STATE(call)                                          \
  VELBRIN_TRY(db, (call).state<db::DbHandle>("db"));                       \
  VELBRIN_TRY(engine, (call).state<op_log::OpLogEngine>("engine"));        \
  VELBRIN_TRY(slot, (call).state<sync::config::WorkerSlot>("workerSlot"))

// Resolves the database alone, so a wrapper using it runs without an engine or worker slot being
// registered. Both macros put their names (db, engine, slot) into the wrapper's own scope, so an
// argument there needs a different name. The write macro expands to several statements and can't
// serve as the body of an unbraced if.
#define VELBRIN_READ_STATE(call) VELBRIN_TRY(db, (call).state<db::DbHandle>("db"))

// Trails.
Outcome create_lineage_cmd(Call& c) {
  // State comes back as a result around a shared pointer, hence the two stars below: the first
  // opens the result, the second reaches the object. The local keeps its share of the object until
  // the wrapper returns. Arguments have just the result layer and take one star.
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(name, c.args().text("name"));
  // An absent key and an explicit null both give an empty optional, but a value of the wrong type
  // is still rejected: mode 5 fails as an integer where a string was expected. With no mode given,
  // the created lineage answers "discrete".
  VELBRIN_TRY(mode, c.args().opt_text("mode"));
  VELBRIN_TRY(parent, c.args().opt_text("parentId"));
  return answer(trails::create_lineage(**db, **engine, **slot, *name, *mode, *parent));
}
Outcome get_lineages_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  return answer(trails::get_lineages(**db));
}
Outcome rename_lineage_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(id, c.args().text("lineageId"));
  // The name goes on exactly as sent. Refusing a blank one such as two spaces (lineage_name_empty)
  // or one already in use (lineage_name_taken) is left to rename_lineage.
  VELBRIN_TRY(name, c.args().text("newName"));
  return answer(trails::rename_lineage(**db, **engine, **slot, *id, *name));
}
Outcome set_lineage_parent_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(id, c.args().text("lineageId"));
  // Since null and a missing key look the same here, a page that forgets newParentId sends the
  // same request as one that asks for no parent.
  VELBRIN_TRY(parent, c.args().opt_text("newParentId"));
  return answer(trails::set_lineage_parent(**db, **engine, **slot, *id, *parent));
}
Outcome fold_lineage_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  // Source and target are both plain text, so swapping them in the call below would still compile
  // and fold the wrong way round. Equal ids are refused as cannot_fold_into_self even when no such
  // lineage exists.
  VELBRIN_TRY(source, c.args().text("sourceId"));
  VELBRIN_TRY(target, c.args().text("targetId"));
  return answer(trails::fold_lineage(**db, **engine, **slot, *source, *target));
}
Outcome delete_lineage_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(id, c.args().text("lineageId"));
  // Optional: a lineage can be deleted without naming a target, as with a freshly created one that
  // has no pages.
  VELBRIN_TRY(target, c.args().opt_text("targetLineageId"));
  return answer(trails::delete_lineage(**db, **engine, **slot, *id, *target));
}
Outcome get_trail_pages_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(id, c.args().text("lineageId"));
  // An unknown lineage is not an error here; the answer is an empty list.
  return answer(trails::get_trail_pages(**db, *id));
}
Outcome get_lineage_path_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(id, c.args().text("lineageId"));
  return answer(trails::get_lineage_path(**db, *id));
}
Outcome get_trail_page_counts_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  // The answer is a list of [lineage id, count] pairs. A lineage without pages has no pair, so the
  // page has to treat a missing id as zero.
  return answer(trails::get_trail_page_counts(**db));
}
Outcome get_trail_pin_counts_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  // Pairs as for the page counts, except that pins bound to no lineage are counted under a null
  // id, for example [[null,1]].
  return answer(trails::get_trail_pin_counts(**db));
}
Outcome save_trail_content_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(trail, c.args().text("lineageId"));
  VELBRIN_TRY(page, c.args().text("pageId"));
  // The content is JSON carried inside a string; the wrapper passes the text on without parsing
  // it.
  VELBRIN_TRY(content, c.args().text("contentJson"));
  return answer(trails::save_trail_content(**db, **engine, **slot, *trail, *page, *content));
}
Outcome append_page_to_canonical_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(source, c.args().text("sourcePageId"));
  VELBRIN_TRY(trail, c.args().text("lineageId"));
  return answer(trails::append_page_to_canonical(**db, *source, *trail));
}
Outcome get_canonical_trail_page_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(trail, c.args().text("lineageId"));
  // A lineage with no canonical page answers null rather than an error.
  return answer(trails::get_canonical_trail_page(**db, *trail));
}

// Pins.
Outcome create_pin_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  // Without a lineageId the pin belongs to no lineage, and the mention search then labels its
  // scope "global".
  VELBRIN_TRY(trail, c.args().opt_text("lineageId"));
  VELBRIN_TRY(page, c.args().text("sourcePageId"));
  VELBRIN_TRY(type, c.args().text("objectType"));
  VELBRIN_TRY(content, c.args().text("content"));
  VELBRIN_TRY(title, c.args().opt_text("title"));
  return answer(trails::create_pin(**db, **engine, **slot, *trail, *page, *type, *content, *title));
}
Outcome get_pins_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(trail, c.args().opt_text("lineageId"));
  return answer(trails::get_pins(**db, *trail));
}
Outcome get_carry_forward_pins_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(trail, c.args().text("lineageId"));
  return answer(trails::get_carry_forward_pins(**db, *trail));
}
Outcome update_pin_content_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(id, c.args().text("id"));
  VELBRIN_TRY(content, c.args().text("content"));
  VELBRIN_TRY(title, c.args().opt_text("title"));
  return answer(trails::update_pin_content(**db, **engine, **slot, *id, *content, *title));
}
Outcome update_pin_status_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(id, c.args().text("id"));
  VELBRIN_TRY(status, c.args().text("status"));
  return answer(trails::update_pin_status(**db, **engine, **slot, *id, *status));
}
Outcome update_pin_scope_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(id, c.args().text("id"));
  // Leaving lineageId out is the same as sending null: the function receives an empty optional
  // either way.
  VELBRIN_TRY(trail, c.args().opt_text("lineageId"));
  return answer(trails::update_pin_scope(**db, **engine, **slot, *id, *trail));
}
Outcome update_pin_auto_insert_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(id, c.args().text("id"));
  // Only a JSON boolean is accepted; 1 is rejected, not read as true.
  VELBRIN_TRY(flag, c.args().boolean("autoInsert"));
  return answer(trails::update_pin_auto_insert(**db, **engine, **slot, *id, *flag));
}
Outcome reorder_pins_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(ids, c.args().text_list("ids"));
  return answer(trails::reorder_pins(**db, **engine, **slot, *ids));
}
Outcome delete_pin_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(id, c.args().text("id"));
  return answer(trails::delete_pin(**db, **engine, **slot, *id));
}
Outcome resolve_pin_divergence_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(id, c.args().text("pinId"));
  // The action is passed as free text and matched with case by the function: "keep" is accepted,
  // "Keep" answers "unknown action: Keep". newContent may be absent for "keep" but is required for
  // "update".
  VELBRIN_TRY(action, c.args().text("action"));
  VELBRIN_TRY(content, c.args().opt_text("newContent"));
  return answer(trails::resolve_pin_divergence(**db, *id, *action, *content));
}
Outcome get_backlinks_for_pin_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(id, c.args().text("pinId"));
  return answer(trails::get_backlinks_for_pin(**db, *id));
}
Outcome get_pin_for_reference_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(id, c.args().text("pinId"));
  return answer(trails::get_pin_for_reference(**db, *id));
}
Outcome search_pins_for_mention_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(query, c.args().text("query"));
  // Must be a JSON integer, so 5.0 is rejected. A limit of 0 does not mean no results: a search
  // with it can still return a pin.
  VELBRIN_TRY(limit, c.args().integer("limit"));
  VELBRIN_TRY(trail, c.args().opt_text("lineageId"));
  return answer(trails::search_pins_for_mention(**db, *query, *limit, *trail));
}

// Settings.
Outcome set_setting_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(key, c.args().text("key"));
  VELBRIN_TRY(value, c.args().text("value"));
  return answer(trails::set_setting(**db, **engine, **slot, *key, *value));
}
Outcome get_setting_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  VELBRIN_TRY(key, c.args().text("key"));
  return answer(trails::get_setting(**db, *key));
}
Outcome mark_onboarding_complete_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  return answer(trails::mark_onboarding_complete(**db, **engine, **slot));
}
Outcome check_onboarding_complete_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  return answer(trails::check_onboarding_complete(**db));
}
Outcome set_lock_timeout_cmd(Call& c) {
  VELBRIN_WRITE_STATE(c);
  // Neither this wrapper nor set_lock_timeout checks the range, so -1 is stored and later read
  // back as -1.
  VELBRIN_TRY(minutes, c.args().integer("minutes"));
  return answer(trails::set_lock_timeout(**db, **engine, **slot, *minutes));
}
Outcome get_lock_timeout_cmd(Call& c) {
  VELBRIN_READ_STATE(c);
  return answer(trails::get_lock_timeout(**db));
}
Outcome set_close_to_tray_cmd(const CloseToTrayLookup& lookup, Call& c) {
  // Looked up before the database, so with no state registered at all the error names closeToTray.
  // The result holds a shared pointer to the atomic, which keeps the flag's owner alive during the
  // call.
  VELBRIN_TRY(flag, lookup(c));
  VELBRIN_WRITE_STATE(c);
  VELBRIN_TRY(enabled, c.args().boolean("enabled"));
  return answer(trails::set_close_to_tray(**flag, **db, **engine, **slot, *enabled));
}

}  // namespace

// Adds the rows to the table without touching any state; lookups happen later, on each call, so
// state may be registered after this runs. The strings are the names the page invokes and must
// match it exactly. A new command needs both a wrapper and a row, and changes the row total
// checked by the test.
void register_trail_commands(dispatch::CommandTable& t, CloseToTrayLookup close_to_tray) {
  using dispatch::Mode;
  t.add("create_lineage", Mode::sync, create_lineage_cmd);
  t.add("get_lineages", Mode::sync, get_lineages_cmd);
  t.add("rename_lineage", Mode::sync, rename_lineage_cmd);
  t.add("set_lineage_parent", Mode::sync, set_lineage_parent_cmd);
  t.add("fold_lineage", Mode::sync, fold_lineage_cmd);
  t.add("delete_lineage", Mode::sync, delete_lineage_cmd);
  t.add("get_trail_pages", Mode::sync, get_trail_pages_cmd);
  t.add("get_lineage_path", Mode::sync, get_lineage_path_cmd);
  t.add("get_trail_page_counts", Mode::sync, get_trail_page_counts_cmd);
  t.add("get_trail_pin_counts", Mode::sync, get_trail_pin_counts_cmd);
  t.add("save_trail_content", Mode::sync, save_trail_content_cmd);
  t.add("append_page_to_canonical", Mode::sync, append_page_to_canonical_cmd);
  t.add("get_canonical_trail_page", Mode::sync, get_canonical_trail_page_cmd);

  t.add("create_pin", Mode::sync, create_pin_cmd);
  t.add("get_pins", Mode::sync, get_pins_cmd);
  t.add("get_carry_forward_pins", Mode::sync, get_carry_forward_pins_cmd);
  t.add("update_pin_content", Mode::sync, update_pin_content_cmd);
  t.add("update_pin_status", Mode::sync, update_pin_status_cmd);
  t.add("update_pin_scope", Mode::sync, update_pin_scope_cmd);
  t.add("update_pin_auto_insert", Mode::sync, update_pin_auto_insert_cmd);
  t.add("reorder_pins", Mode::sync, reorder_pins_cmd);
  t.add("delete_pin", Mode::sync, delete_pin_cmd);
  t.add("resolve_pin_divergence", Mode::sync, resolve_pin_divergence_cmd);
  t.add("get_backlinks_for_pin", Mode::sync, get_backlinks_for_pin_cmd);
  t.add("get_pin_for_reference", Mode::sync, get_pin_for_reference_cmd);
  t.add("search_pins_for_mention", Mode::sync, search_pins_for_mention_cmd);

  t.add("set_setting", Mode::sync, set_setting_cmd);
  t.add("get_setting", Mode::sync, get_setting_cmd);
  t.add("mark_onboarding_complete", Mode::sync, mark_onboarding_complete_cmd);
  t.add("check_onboarding_complete", Mode::sync, check_onboarding_complete_cmd);
  t.add("set_lock_timeout", Mode::sync, set_lock_timeout_cmd);
  t.add("get_lock_timeout", Mode::sync, get_lock_timeout_cmd);
  // This wrapper takes the lookup as an extra parameter, so a lambda adapts it to the one-argument
  // form of the other rows. The lambda owns the lookup because the row is called after this
  // function has returned. The move empties the parameter, so nothing may use it afterwards.
  t.add("set_close_to_tray", Mode::sync,
        [lookup = std::move(close_to_tray)](Call& c) { return set_close_to_tray_cmd(lookup, c); });
}

}  // namespace velbrin::trails
