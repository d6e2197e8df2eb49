// Native events from the shell and the front end's own window events.
import { isHost, app as hostApp } from '../host';

export const NativeEvent = {
  desktopActions: 'desktop://actions',
  syncPulled: 'sync-pulled',
  syncError: 'sync-error',
  syncStatusChanged: 'sync-status-changed',
  syncQuota: 'sync-quota',
  syncRevoked: 'sync-revoked',
  attachmentsFetched: 'attachments-fetched',
} as const;

export const WindowEvent = {
  trailMutated: 'velbrin:trail-mutated',
  lockSettings: 'velbrin:lock-settings',
  navPrev: 'velbrin:nav-prev',
  navNext: 'velbrin:nav-next',
  navCreate: 'velbrin:nav-create',
  openPages: 'velbrin:open-pages',
  toggleSettings: 'velbrin:toggle-settings',
  manageTrail: 'velbrin:manage-trail',
  syncJoined: 'velbrin:sync-joined',
  findState: 'velbrin:find-state',
  openFind: 'velbrin:open-find',
  quickPin: 'velbrin:quick-pin',
  blockCopyKey: 'velbrin:block-copy-key',
} as const;

/** Element events that bubble from block views to the editor frame. */
export const ElementEvent = {
  blockActions: 'velbrin-block-actions',
  blockInsert: 'velbrin-block-insert',
  imagePreview: 'velbrin-image-preview',
} as const;

export interface LockSettingsDetail {
  encrypted?: boolean;
  timeoutMin?: number;
}

// Outside the shell the in-browser mock backend stands in for the program's events: it sends
// them through emitMockNative to the handlers registered here.
const mockListeners = new Map<string, Set<() => void>>();

/** Sends a native event to this page's listeners, outside the shell only (the mock backend's). */
export function emitMockNative(event: string): void {
  if (isHost()) return;
  for (const h of [...(mockListeners.get(event) ?? [])]) h();
}

/**
 * Listens to a native event. Resolves with the function that stops listening; outside the shell
 * only the mock backend's events come; when registering fails it resolves with a function that
 * does nothing and no event comes.
 */
export async function listenNative(event: string, handler: () => void): Promise<() => void> {
  if (!isHost()) {
    const h = () => handler();
    const set = mockListeners.get(event) ?? new Set();
    mockListeners.set(event, set.add(h));
    return () => void set.delete(h);
  }
  try {
    return await hostApp.listen(event, () => handler());
  } catch (e) {
    console.error('listen failed:', event, e);
    return () => {};
  }
}

export function emitWindowEvent(name: string, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

export function onWindowEvent<D = unknown>(name: string, handler: (detail: D) => void): () => void {
  const h = (e: Event) => handler((e as CustomEvent<D>).detail);
  window.addEventListener(name, h);
  return () => window.removeEventListener(name, h);
}

export function emitTrailMutated(): void {
  emitWindowEvent(WindowEvent.trailMutated);
}

export function emitLockSettings(detail: LockSettingsDetail): void {
  emitWindowEvent(WindowEvent.lockSettings, detail);
}
