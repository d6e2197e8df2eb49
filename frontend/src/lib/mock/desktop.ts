// Mock bodies of the desktop commands: no launch actions ever queue in a plain browser, and the
// global shortcut lives in the settings.
import { MockDb, str, type Handlers } from './store';

export function desktopCommands(db: MockDb): Handlers {
  return {
    take_desktop_actions: () => [],
    get_global_shortcut: () => ({ value: db.s.settings.global_shortcut || 'super+shift+w', reason: null }),
    set_global_shortcut: (a) => {
      db.s.settings.global_shortcut = str(a.accel).toLowerCase();
      return { value: db.s.settings.global_shortcut, reason: null };
    },
    get_start_at_login: () => false,
    set_start_at_login: () => false,
  };
}
