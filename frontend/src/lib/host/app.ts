// Application-level operations of the shell: commands, native events, version and local files.
import { NOT_A_HOST, isHost, send } from './bridge';

/** Calls a named command; resolves with its JSON value or rejects with its error text. */
export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return send('invoke', { cmd, args });
}

/** The program's version text. */
export async function version(): Promise<string> {
  return String(await send('app', { op: 'version' }));
}

/**
 * Local files (images and blobs of the data folder) are served by the shell under this reserved
 * prefix of the app's own scheme; the shell canonicalises the path and refuses anything outside
 * the images and blobs folders.
 */
export const LOCAL_FILE_PREFIX = '/__local/';

/** The address under which the page may load a local file. */
export function fileSrc(path: string): string {
  const origin = typeof location !== 'undefined' ? location.origin : '';
  return origin + LOCAL_FILE_PREFIX + encodeURIComponent(path);
}

type Handler = (payload: unknown) => void;

interface HostEvent {
  event: string;
  payload: unknown;
}

const handlers = new Map<string, Set<Handler>>();
let polling = false;

// Retry delay after a failed poll, so a broken shell never turns this into a busy loop.
const POLL_RETRY_MS = 1000;

function readEvents(value: unknown): HostEvent[] {
  const v = value as { events?: unknown } | null;
  if (!v || !Array.isArray(v.events)) return [];
  return v.events.filter(
    (e): e is HostEvent => !!e && typeof e === 'object' && typeof (e as HostEvent).event === 'string',
  );
}

function deliver(events: HostEvent[]): void {
  for (const e of events) {
    for (const h of [...(handlers.get(e.event) ?? [])]) {
      try {
        h(e.payload ?? null);
      } catch (err) {
        console.error('host event handler failed:', e.event, err);
      }
    }
  }
}

// Exactly one poll is outstanding at any time: the shell holds its reply until events are due,
// answers them in order, and the loop asks again.
async function pollLoop(): Promise<void> {
  if (polling) return;
  polling = true;
  while (handlers.size > 0) {
    try {
      deliver(readEvents(await send('poll')));
    } catch (err) {
      if (err === NOT_A_HOST) break;
      await new Promise((r) => setTimeout(r, POLL_RETRY_MS));
    }
  }
  polling = false;
}

/**
 * Listens to a native event. Resolves with the function that stops listening; outside the shell
 * it rejects with "not a host".
 */
export async function listen(event: string, handler: Handler): Promise<() => void> {
  if (!isHost()) throw NOT_A_HOST;
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
    await send('listen', { event });
  }
  set.add(handler);
  void pollLoop();
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const s = handlers.get(event);
    if (!s) return;
    s.delete(handler);
    if (s.size === 0) {
      handlers.delete(event);
      send('unlisten', { event }).catch(() => {});
    }
  };
}
