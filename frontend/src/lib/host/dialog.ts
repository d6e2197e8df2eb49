// Native dialogs of the shell (GtkFileChooserNative).
import { send } from './bridge';

/** Asks the user for a folder; resolves with its path, or null when the dialog was cancelled. */
export async function pickFolder(title?: string): Promise<string | null> {
  const v = await send('dialog', { op: 'pickFolder', title: title ?? null });
  return typeof v === 'string' ? v : null;
}
