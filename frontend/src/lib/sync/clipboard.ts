// Copying to the system clipboard, through the desktop shell where there is one. A secret (a
// recovery phrase) is taken off the clipboard again after a minute, unless something else was
// copied meanwhile.
import { isHost } from '../host';
import { writeText as hostWriteText } from '../host/clipboard';

export const SECRET_CLEAR_MS = 60_000;

export async function writeClipboard(text: string): Promise<void> {
  if (isHost()) await hostWriteText(text);
  else await navigator.clipboard.writeText(text);
}

/** The clipboard's text, or null when this platform does not let the page read it. */
async function readClipboard(): Promise<string | null> {
  try {
    if (!navigator.clipboard?.readText) return null;
    return await navigator.clipboard.readText();
  } catch {
    return null;
  }
}

let pendingClear: ReturnType<typeof setTimeout> | null = null;

/**
 * Copies a secret and schedules its removal after `ms`. At that time the clipboard is emptied when
 * it still holds the secret, or when its contents cannot be read back (a phrase left behind is the
 * worse outcome). A later secret copy replaces the pending removal.
 */
export async function copySecret(text: string, ms = SECRET_CLEAR_MS): Promise<void> {
  await writeClipboard(text);
  if (pendingClear) clearTimeout(pendingClear);
  pendingClear = setTimeout(() => {
    pendingClear = null;
    void (async () => {
      const now = await readClipboard();
      if (now !== null && now !== text) return;
      await writeClipboard('').catch((e) => console.error('clipboard clear failed:', e));
    })();
  }, ms);
}
