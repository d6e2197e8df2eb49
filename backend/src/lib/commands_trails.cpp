// The trail, pin and settings commands whose bodies live in the trails module, and the desktop
// command set_close_to_tray (its body stores the setting there). Wrappers read the managed state
// in the order app handle, db, engine, workerSlot, then the arguments in the body's order.
#include "lib/commands_groups.h"

#include "db/handle.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"
#include "trails/lineage_commands.h"
#include "trails/pin_commands.h"
#include "trails/settings_commands.h"
#include "tray/tray.h"

namespace velbrin::lib {

namespace {

using WorkerSlot = sync::config::WorkerSlot;

// The three states every recording command takes, in their fixed order.
struct Writers {
  std::shared_ptr<db::DbHandle> db;
  std::shared_ptr<op_log::OpLogEngine> engine;
  std::shared_ptr<WorkerSlot> slot;
};

Result<Writers> writers(const Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
  return Writers{*db, *engine, *slot};
}

// ---- Trails ----

Outcome create_lineage_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(name, call.args().text("name"));
  VELBRIN_TRY(mode, call.args().opt_text("mode"));
  VELBRIN_TRY(parent_id, call.args().opt_text("parentId"));
  return answer(commands::create_lineage(*w->db, *w->engine, *w->slot, *name, *mode, *parent_id));
}

Outcome get_lineages_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(commands::get_lineages(**db));
}

Outcome rename_lineage_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(lineage_id, call.args().text("lineageId"));
  VELBRIN_TRY(new_name, call.args().text("newName"));
  return answer(commands::rename_lineage(*w->db, *w->engine, *w->slot, *lineage_id, *new_name));
}

Outcome set_lineage_parent_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(lineage_id, call.args().text("lineageId"));
  VELBRIN_TRY(new_parent_id, call.args().opt_text("newParentId"));
  return answer(commands::set_lineage_parent(*w->db, *w->engine, *w->slot, *lineage_id, *new_parent_id));
}

Outcome fold_lineage_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(source_id, call.args().text("sourceId"));
  VELBRIN_TRY(target_id, call.args().text("targetId"));
  return answer(commands::fold_lineage(*w->db, *w->engine, *w->slot, *source_id, *target_id));
}

Outcome delete_lineage_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(lineage_id, call.args().text("lineageId"));
  VELBRIN_TRY(target, call.args().opt_text("targetLineageId"));
  return answer(commands::delete_lineage(*w->db, *w->engine, *w->slot, *lineage_id, *target));
}

Outcome get_trail_pages_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(lineage_id, call.args().text("lineageId"));
  return answer(commands::get_trail_pages(**db, *lineage_id));
}

Outcome get_lineage_path_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(lineage_id, call.args().text("lineageId"));
  return answer(commands::get_lineage_path(**db, *lineage_id));
}

Outcome get_trail_page_counts_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(commands::get_trail_page_counts(**db));
}

Outcome get_trail_pin_counts_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(commands::get_trail_pin_counts(**db));
}

// ---- Pins ----

Outcome create_pin_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(lineage_id, call.args().opt_text("lineageId"));
  VELBRIN_TRY(source_page_id, call.args().text("sourcePageId"));
  VELBRIN_TRY(object_type, call.args().text("objectType"));
  VELBRIN_TRY(content, call.args().text("content"));
  VELBRIN_TRY(title, call.args().opt_text("title"));
  return answer(
      commands::create_pin(*w->db, *w->engine, *w->slot, *lineage_id, *source_page_id, *object_type, *content, *title));
}

Outcome get_pins_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(lineage_id, call.args().opt_text("lineageId"));
  return answer(commands::get_pins(**db, *lineage_id));
}

Outcome get_carry_forward_pins_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(lineage_id, call.args().text("lineageId"));
  return answer(commands::get_carry_forward_pins(**db, *lineage_id));
}

Outcome update_pin_content_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(id, call.args().text("id"));
  VELBRIN_TRY(content, call.args().text("content"));
  VELBRIN_TRY(title, call.args().opt_text("title"));
  return answer(commands::update_pin_content(*w->db, *w->engine, *w->slot, *id, *content, *title));
}

Outcome update_pin_status_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(id, call.args().text("id"));
  VELBRIN_TRY(status, call.args().text("status"));
  return answer(commands::update_pin_status(*w->db, *w->engine, *w->slot, *id, *status));
}

Outcome update_pin_scope_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(id, call.args().text("id"));
  VELBRIN_TRY(lineage_id, call.args().opt_text("lineageId"));
  return answer(commands::update_pin_scope(*w->db, *w->engine, *w->slot, *id, *lineage_id));
}

Outcome update_pin_auto_insert_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(id, call.args().text("id"));
  VELBRIN_TRY(auto_insert, call.args().boolean("autoInsert"));
  return answer(commands::update_pin_auto_insert(*w->db, *w->engine, *w->slot, *id, *auto_insert));
}

Outcome reorder_pins_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(ids, call.args().text_list("ids"));
  return answer(commands::reorder_pins(*w->db, *w->engine, *w->slot, *ids));
}

Outcome delete_pin_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(id, call.args().text("id"));
  return answer(commands::delete_pin(*w->db, *w->engine, *w->slot, *id));
}

Outcome get_backlinks_for_pin_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(pin_id, call.args().text("pinId"));
  return answer(commands::get_backlinks_for_pin(**db, *pin_id));
}

Outcome get_pin_for_reference_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(pin_id, call.args().text("pinId"));
  return answer(commands::get_pin_for_reference(**db, *pin_id));
}

Outcome search_pins_for_mention_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(query, call.args().text("query"));
  VELBRIN_TRY(limit, call.args().integer("limit"));
  VELBRIN_TRY(lineage_id, call.args().opt_text("lineageId"));
  return answer(commands::search_pins_for_mention(**db, *query, *limit, *lineage_id));
}

// ---- Settings ----

Outcome set_setting_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(key, call.args().text("key"));
  VELBRIN_TRY(value, call.args().text("value"));
  return answer(commands::set_setting(*w->db, *w->engine, *w->slot, *key, *value));
}

Outcome get_setting_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(key, call.args().text("key"));
  return answer(commands::get_setting(**db, *key));
}

Outcome mark_onboarding_complete_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  return answer(commands::mark_onboarding_complete(*w->db, *w->engine, *w->slot));
}

Outcome check_onboarding_complete_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(commands::check_onboarding_complete(**db));
}

Outcome set_lock_timeout_cmd(Call& call) {
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(minutes, call.args().integer("minutes"));
  return answer(commands::set_lock_timeout(*w->db, *w->engine, *w->slot, *minutes));
}

Outcome get_lock_timeout_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(commands::get_lock_timeout(**db));
}

// The close-to-tray flag is the shell's (tray::CloseToTray); the body stores the setting.
Outcome set_close_to_tray_cmd(Call& call) {
  if (!call.app_ptr()) return fail("command " + call.command() + " needs the running application");
  VELBRIN_TRY(flag, call.state<tray::CloseToTray>("CloseToTray"));
  VELBRIN_TRY(w, writers(call));
  VELBRIN_TRY(enabled, call.args().boolean("enabled"));
  return answer(commands::set_close_to_tray((*flag)->on, *w->db, *w->engine, *w->slot, *enabled));
}

}  // namespace

void register_trail_commands(CommandTable& t) {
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
  t.add("create_pin", Mode::sync, create_pin_cmd);
  t.add("get_pins", Mode::sync, get_pins_cmd);
  t.add("get_carry_forward_pins", Mode::sync, get_carry_forward_pins_cmd);
  t.add("update_pin_content", Mode::sync, update_pin_content_cmd);
  t.add("update_pin_status", Mode::sync, update_pin_status_cmd);
  t.add("update_pin_scope", Mode::sync, update_pin_scope_cmd);
  t.add("update_pin_auto_insert", Mode::sync, update_pin_auto_insert_cmd);
  t.add("reorder_pins", Mode::sync, reorder_pins_cmd);
  t.add("delete_pin", Mode::sync, delete_pin_cmd);
  t.add("get_backlinks_for_pin", Mode::sync, get_backlinks_for_pin_cmd);
  t.add("get_pin_for_reference", Mode::sync, get_pin_for_reference_cmd);
  t.add("search_pins_for_mention", Mode::sync, search_pins_for_mention_cmd);
  t.add("set_setting", Mode::sync, set_setting_cmd);
  t.add("get_setting", Mode::sync, get_setting_cmd);
  t.add("mark_onboarding_complete", Mode::sync, mark_onboarding_complete_cmd);
  t.add("check_onboarding_complete", Mode::sync, check_onboarding_complete_cmd);
  t.add("set_lock_timeout", Mode::sync, set_lock_timeout_cmd);
  t.add("get_lock_timeout", Mode::sync, get_lock_timeout_cmd);
  t.add("set_close_to_tray", Mode::sync, set_close_to_tray_cmd);
}

}  // namespace velbrin::lib
