// A soft desktop notification, inside the desktop shell only. The first time, the user is told
// why before the system asks for permission. Every failure is swallowed.
import { isHost, notification } from '../host';
import { getSetting, setSetting } from './index';

export const NOTIFICATION_RATIONALE =
  'velbrin will send a soft notification when exports finish or sync needs attention. tap allow when prompted next.';

export async function notifyDesktop(title: string, body: string): Promise<void> {
  if (!isHost()) return;
  try {
    if ((await notification.permission()) !== 'granted') {
      if ((await getSetting('notif_rationale_seen').catch(() => null)) !== 'true') {
        const yes = typeof window.confirm === 'function' ? window.confirm(NOTIFICATION_RATIONALE) : true;
        await setSetting('notif_rationale_seen', 'true').catch(() => {});
        if (!yes) return;
      }
      if ((await notification.requestPermission()) !== 'granted') return;
    }
    await notification.notify(title, body);
  } catch {
    /* a notification is never worth a failure */
  }
}
