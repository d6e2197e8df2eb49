// The in-browser mock backend: an in-memory imitation of the command surface that lets the whole
// interface run in a plain browser. Nothing is persisted; a reload starts empty. Where the
// imitation could differ from the native command bodies it follows the native semantics (for
// instance the pins of a trail include its ancestors' and the global pins).
//
// The bodies live in one file per command group, as the native command tables do: pages, lines
// and blocks, trails with pins and settings, lock and encryption, sync, attachments and the
// desktop commands. This file joins them and adds the demo host's two pseudo-commands.
import { attachmentCommands } from './attachments';
import { desktopCommands } from './desktop';
import { lineCommands } from './lines';
import { pageCommands } from './pages';
import { progressCommands } from './progress';
import { securityCommands } from './security';
import { settingsCommands } from './settings';
import { clone, MockDb, type Handlers, type MockSnapshot } from './store';
import { syncCommands } from './sync';
import { trailCommands } from './trails';

export type { MockSnapshot, MockStore, StoredPin } from './store';

export type MockInvoke = ((cmd: string, args?: Record<string, unknown>) => Promise<unknown>) & {
  __demoSnapshot: () => MockSnapshot;
};

/**
 * Creates one mock backend with its own empty store. `now` gives the current time (tests pass a
 * fixed clock).
 */
export function createMockBackend(now: () => Date = () => new Date()): MockInvoke {
  const db = new MockDb(now);
  const handlers: Handlers = {
    ...pageCommands(db),
    ...lineCommands(db),
    ...trailCommands(db),
    ...securityCommands(db),
    ...syncCommands(),
    ...attachmentCommands(),
    ...desktopCommands(db),
    ...settingsCommands(db),
    ...progressCommands(),
    __demo_export: () => db.snapshot(),
    __demo_import: (a) => {
      db.restore(a.data);
      return null;
    },
  };

  // Checks may fill the store before the first command: `window.__mockSeed` is called with a
  // function that runs a command at once and answers its value.
  const hooks = globalThis as { __mockSeed?: unknown; __mockCall?: unknown };
  if (typeof hooks.__mockSeed === 'function') hooks.__mockSeed((c: string, a: Record<string, unknown> = {}) => clone(handlers[c]?.(a)));

  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    // Checks may make a command fail: `window.__mockFail[cmd]` is the text it rejects with.
    const fail = (globalThis as { __mockFail?: Record<string, string> }).__mockFail?.[cmd];
    if (fail) throw fail;
    const h = handlers[cmd];
    if (!h) {
      console.warn('Unknown command:', cmd);
      return null;
    }
    // Answers are copies: a caller that changes a record must not change the store.
    return clone(h(args ?? {}));
  }) as MockInvoke;
  invoke.__demoSnapshot = () => db.snapshot();
  if (typeof hooks.__mockSeed === 'function') hooks.__mockCall = invoke;
  return invoke;
}
