/*
 * Joins the command table to the desktop functions. Each handler fetches what it needs from the
 * Call, runs the function behind it and wraps the result as an Outcome. The handlers that need the
 * application check for it before reading arguments or state, so a call made outside the desktop
 * program fails with a message naming the command.
 */
#include "desktop/register.h"

#include "desktop/actions.h"
#include "desktop/app.h"
#include "desktop/autostart.h"
#include "desktop/save_dialog.h"
#include "desktop/shortcut.h"
#include "export/dialog_commands.h"

namespace velbrin::desktop {

namespace {

using dispatch::Call;
using dispatch::Outcome;

Outcome no_app(const Call& call) { return fail("command " + call.command() + " needs the running application"); }

// The desktop program's application handle behind the call, or nullptr for a call made outside it.
App* app_of(const Call& call) { return dynamic_cast<App*>(call.app_ptr()); }

Outcome get_start_at_login_cmd(Call& call) {
  App* app = app_of(call);
  if (!app) return no_app(call);
  return dispatch::answer_value(get_start_at_login(*app));
}

Outcome set_start_at_login_cmd(Call& call) {
  App* app = app_of(call);
  if (!app) return no_app(call);
  VELBRIN_TRY(enabled, call.args().boolean("enabled"));
  return dispatch::answer(set_start_at_login(*app, *enabled));
}

Outcome get_global_shortcut_cmd(Call& call) {
  App* app = app_of(call);
  if (!app) return no_app(call);
  return dispatch::answer_value(get_global_shortcut(*app));
}

Outcome set_global_shortcut_cmd(Call& call) {
  App* app = app_of(call);
  if (!app) return no_app(call);
  VELBRIN_TRY(accel, call.args().text("accel"));
  return dispatch::answer(set_global_shortcut(*app, *accel));
}

// Needs just the queue from the call's state, so unlike its neighbours it does not ask for the
// App.
Outcome take_desktop_actions_cmd(Call& call) {
  VELBRIN_TRY(pending, call.state<PendingActions>("pending"));
  return dispatch::answer_value(take_desktop_actions(**pending));
}

// The save-dialog commands: the application handle, then the database, then the arguments.
Outcome backup_database_gui_cmd(Call& call) {
  App* app = app_of(call);
  if (!app) return no_app(call);
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return dispatch::answer(export_::backup_database_gui(**db, save_dialog_of(*app)));
}

Outcome export_pages_gui_cmd(Call& call) {
  App* app = app_of(call);
  if (!app) return no_app(call);
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(format, call.args().text("format"));
  VELBRIN_TRY(from, call.args().opt_text("from"));
  VELBRIN_TRY(to, call.args().opt_text("to"));
  // The page hears "export-progress" at each whole per cent and reads the figures with
  // export_progress.
  auto& status = export_::export_progress_status();
  // Called as the export advances: 50 of 200 stores running as true, 200 of 200 as false. The
  // figures are stored before the event goes out, so a page that reads them on hearing it finds
  // them up to date.
  auto progress = [app, &status](std::int64_t done, std::int64_t total) {
    status.set({done < total, done, total});
    app->emit("export-progress");
  };
  auto written = export_::export_pages_gui(**db, *format, *from, *to, save_dialog_of(*app), progress);
  // Runs before the result is looked at, so a failed or dismissed export also ends the progress
  // status.
  status.finish();
  return dispatch::answer(std::move(written));
}

// Reads the same status object that export_pages_gui_cmd writes, which lets the page poll while an
// export is still under way.
Outcome export_progress_cmd(Call&) {
  const auto p = export_::export_progress_status().get();
  return dispatch::answer_value(dispatch::Value{{"running", p.running}, {"done", p.done}, {"total", p.total}});
}

}  // namespace

void register_desktop_commands(dispatch::CommandTable& t) {
  t.add("get_start_at_login", dispatch::Mode::sync, get_start_at_login_cmd);
  t.add("set_start_at_login", dispatch::Mode::sync, set_start_at_login_cmd);
  t.add("get_global_shortcut", dispatch::Mode::sync, get_global_shortcut_cmd);
  t.add("set_global_shortcut", dispatch::Mode::sync, set_global_shortcut_cmd);
  t.add("take_desktop_actions", dispatch::Mode::sync, take_desktop_actions_cmd);
  // The two save-dialog commands block until the main thread has shown the dialog and passed back
  // the answer. They must stay async, because run on the main thread they would wait for
  // themselves.
  t.add("backup_database_gui", dispatch::Mode::async, backup_database_gui_cmd);
  t.add("export_pages_gui", dispatch::Mode::async, export_pages_gui_cmd);
  t.add("export_progress", dispatch::Mode::sync, export_progress_cmd);
}

}  // namespace velbrin::desktop
