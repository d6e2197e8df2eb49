// Copying a secret: the text is taken off the clipboard again after about a minute, but only when
// the clipboard still holds it (something the user copied since stays).
import { writeText } from '../host/clipboard';
import { isHost } from '../host';

export const SECRET_CLEAR_MS = 60_000;

export interface SecretClipboard {
  write: (text: string) => Promise<void>;
  read: () => Promise<string>;
}

const browserClipboard: SecretClipboard = {
  write: (t) => (isHost() ? writeText(t) : navigator.clipboard.writeText(t)),
  read: () => navigator.clipboard.readText(),
};

let pending: ReturnType<typeof setTimeout> | null = null;

export async function copySecret(text: string, cb: SecretClipboard = browserClipboard, ms = SECRET_CLEAR_MS): Promise<void> {
  await cb.write(text);
  if (pending) clearTimeout(pending);
  pending = setTimeout(() => {
    pending = null;
    void clearIfHeld(text, cb);
  }, ms);
}

async function clearIfHeld(text: string, cb: SecretClipboard): Promise<void> {
  let held: string | null = null;
  try {
    held = await cb.read();
  } catch {
    // Unreadable: clearing blindly is the safer side for a recovery phrase.
    held = text;
  }
  if (held !== text) return;
  try {
    await cb.write('');
  } catch (e) {
    console.error('shell: could not clear the clipboard', e);
  }
}
