// Saving before the shell closes, hides or quits. The shell sends "flush-writing" and waits (for a
// bounded time) for the answer "flushed": by then every mounted editor has handed its pending
// change to the save queue, kept failures were tried once more, and the queue has run dry.

import { listenNative } from '../commands/events';
import { isHost, send } from '../host/bridge';
import { saveQueue } from './saveQueue.svelte';

export const FLUSH_EVENT = 'flush-writing';

type Flusher = () => Promise<void>;
const flushers = new Set<Flusher>();
let listening = false;

/** Saves whatever the mounted editors hold and waits for the queue to run dry. */
export async function flushAllWriting(): Promise<void> {
  await Promise.allSettled([...flushers].map((f) => f()));
  saveQueue.retryNow();
  await saveQueue.idle();
}

/** An editor's "save now"; the returned function removes it again. */
export function registerFlusher(f: Flusher): () => void {
  flushers.add(f);
  if (!listening && isHost()) {
    listening = true;
    void listenNative(FLUSH_EVENT, () => {
      void flushAllWriting()
        .catch((e) => console.error('flush before close:', e))
        .finally(() => send('flushed').catch((e) => console.error('flush before close:', e)));
    });
  }
  return () => flushers.delete(f);
}
