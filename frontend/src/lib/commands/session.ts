// Keys kept in the window's session storage: they survive a reload and end with the window.
// Every access is guarded: a storage that throws counts as empty and writes are skipped.

export const JUST_UNLOCKED_KEY = 'velbrin:just-unlocked';
export const NATIVE_INSETS_KEY = 'velbrin:native-insets';

function storage(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

export function sessionGet(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function sessionSet(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    /* skipped: storage unavailable */
  }
}

export function sessionRemove(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    /* skipped: storage unavailable */
  }
}
