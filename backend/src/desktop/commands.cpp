/*
 * Exposes the desktop functions as named commands: each handler takes a Call, reads its arguments
 * or state, calls the function that does the work and wraps the result as an Outcome. The
 * start-at-login and shortcut handlers need the application and answer with an error without it.
 * All are registered in sync mode.
 */
#include "desktop/commands.h"

#include "desktop/actions.h"
#include "desktop/autostart.h"
#include "desktop/shortcut.h"

namespace velbrin::desktop {

namespace {

using lib::Call;
using lib::Outcome;

Outcome no_app(const Call& call) { return fail("command " + call.command() + " needs the running application"); }

Outcome get_start_at_login_cmd(Call& call) {
  if (!call.app_ptr()) return no_app(call);
  return lib::answer_value(get_start_at_login(call.app()));
}

// The application is tested before the argument is read, so its absence is reported first.
Outcome set_start_at_login_cmd(Call& call) {
  if (!call.app_ptr()) return no_app(call);
  VELBRIN_TRY(enabled, call.args().boolean("enabled"));
  return lib::answer(set_start_at_login(call.app(), *enabled));
}

Outcome get_global_shortcut_cmd(Call& call) {
  if (!call.app_ptr()) return no_app(call);
  return lib::answer_value(get_global_shortcut(call.app()));
}

Outcome set_global_shortcut_cmd(Call& call) {
  if (!call.app_ptr()) return no_app(call);
  VELBRIN_TRY(accel, call.args().text("accel"));
  return lib::answer(set_global_shortcut(call.app(), *accel));
}

// Works on the "pending" state alone, so it has no test for the application.
Outcome take_desktop_actions_cmd(Call& call) {
  VELBRIN_TRY(pending, call.state<PendingActions>("pending"));
  return lib::answer_value(take_desktop_actions(**pending));
}

}  // namespace

void register_desktop_commands(lib::CommandTable& t) {
  t.add("get_start_at_login", lib::Mode::sync, get_start_at_login_cmd);
  t.add("set_start_at_login", lib::Mode::sync, set_start_at_login_cmd);
  t.add("get_global_shortcut", lib::Mode::sync, get_global_shortcut_cmd);
  t.add("set_global_shortcut", lib::Mode::sync, set_global_shortcut_cmd);
  t.add("take_desktop_actions", lib::Mode::sync, take_desktop_actions_cmd);
}

}  // namespace velbrin::desktop
