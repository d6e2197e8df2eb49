// The command client: one function through which every command reaches whoever answers it.
//
// Who answers is decided on the first call of the page and kept for the page's life: a
// screenshot harness (`__VR_INVOKE__`), a demo host (`__DEMO_INVOKE__`), the desktop shell, or
// else the in-browser mock backend, created at that moment.
import { isHost, app as hostApp } from '../host';

export type InvokeFn = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
export type TransportKind = 'vr' | 'demo' | 'host' | 'mock';

interface Transport {
  kind: TransportKind;
  invoke: InvokeFn;
}

type HookWindow = {
  __VR_INVOKE__?: unknown;
  __DEMO_INVOKE__?: unknown;
};

/** Which transport a window offers, in the order of precedence. */
export function transportKindFor(w: HookWindow, hostPresent: boolean): TransportKind {
  if (typeof w.__VR_INVOKE__ === 'function') return 'vr';
  if (typeof w.__DEMO_INVOKE__ === 'function') return 'demo';
  if (hostPresent) return 'host';
  return 'mock';
}

async function makeTransport(): Promise<Transport> {
  const w = globalThis as unknown as HookWindow;
  const kind = transportKindFor(w, isHost());
  switch (kind) {
    case 'vr': {
      const f = w.__VR_INVOKE__ as InvokeFn;
      return { kind, invoke: (c, a) => Promise.resolve(f(c, a)) };
    }
    case 'demo': {
      const f = w.__DEMO_INVOKE__ as InvokeFn;
      return { kind, invoke: (c, a) => Promise.resolve(f(c, a)) };
    }
    case 'host':
      return { kind, invoke: hostApp.invoke };
    default: {
      const { createMockBackend } = await loadMock();
      return { kind, invoke: createMockBackend() };
    }
  }
}

// The mock is a chunk of its own, so the desktop build never parses it. Outside the shell its
// fetch starts as soon as this module loads, in parallel with the rest of the start-up, so the
// first answer waits for no extra round trip.
let mockModule: Promise<typeof import('../mock/backend')> | null = null;
const loadMock = () => (mockModule ??= import('../mock/backend'));
if (typeof window !== 'undefined' && !isHost()) void loadMock().catch(() => (mockModule = null));

let chosen: Promise<Transport> | null = null;

function transport(): Promise<Transport> {
  if (!chosen) chosen = makeTransport();
  return chosen;
}

/** The kind of transport this page uses (chooses it when no command has been made yet). */
export async function currentTransportKind(): Promise<TransportKind> {
  return (await transport()).kind;
}

/** Calls a command; rejections (the command's error text) reach the caller unchanged. */
export async function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const t = await transport();
  return (await t.invoke(name, args)) as T;
}

/** Forgets the chosen transport. Only tests call this. */
export function resetTransportForTests(): void {
  chosen = null;
}
