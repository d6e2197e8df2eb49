// Saving before the shell closes, hides or quits. The shell sends "flush-writing" and waits (for a
// bounded time) for the answer "flushed": by then every mounted editor has handed its pending
// change to the save queue, kept failures were tried once more, and the queue has run dry.
//
// Keys typed just before a click on × may still be on their way: the shell hands key events to
// the page one at a time, while the click overtakes them. So the flush first waits until no key
// has come for INPUT_QUIET_MS (at most INPUT_WAIT_MS), well inside the shell's own wait.

import { listenNative } from '../commands/events';
import { isHost, send } from '../host/bridge';
import { saveQueue } from './saveQueue.svelte';

export const FLUSH_EVENT = 'flush-writing';

type Flusher = () => Promise<void>;
const flushers = new Set<Flusher>();
let listening = false;

export const INPUT_QUIET_MS = 500;
export const INPUT_WAIT_MS = 4000;
let lastInput = 0;
const noteInput = () => (lastInput = Date.now());

/** Resolves once no key or input event has come for INPUT_QUIET_MS, or after INPUT_WAIT_MS. */
async function inputSettled(): Promise<void> {
  const until = Date.now() + INPUT_WAIT_MS;
  while (Date.now() - lastInput < INPUT_QUIET_MS && Date.now() < until) await new Promise((r) => setTimeout(r, 30));
}

/** Saves whatever the mounted editors hold and waits for the queue to run dry. */
export async function flushAllWriting(): Promise<void> {
  await inputSettled();
  await Promise.allSettled([...flushers].map((f) => f()));
  saveQueue.retryNow();
  await saveQueue.idle();
}

/** An editor's "save now"; the returned function removes it again. */
export function registerFlusher(f: Flusher): () => void {
  flushers.add(f);
  if (!listening && isHost()) {
    listening = true;
    for (const type of ['keydown', 'beforeinput', 'input']) window.addEventListener(type, noteInput, true);
    void listenNative(FLUSH_EVENT, () => {
      void flushAllWriting()
        .catch((e) => console.error('flush before close:', e))
        .finally(() => send('flushed').catch((e) => console.error('flush before close:', e)));
    });
  }
  return () => flushers.delete(f);
}
