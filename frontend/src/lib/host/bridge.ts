// The one place that knows how the desktop shell is reached.
//
// The shell installs a WebKit script message handler named "velbrin" whose postMessage(text)
// returns a promise. Every message is one JSON text {"v":1,"kind":...}; every reply is
// {"ok":true,"value":...} or {"ok":false,"error":"<text>"}, which the shell hands over as the
// promise's rejection message (a value it resolves with is read the same way). Failures reject
// with the error text itself (a plain string), because callers tell failures apart by comparing
// texts.

export const NOT_A_HOST = 'not a host';

export type MessageKind =
  | 'invoke'
  | 'listen'
  | 'unlisten'
  | 'poll'
  | 'window'
  | 'clipboard'
  | 'dialog'
  | 'notification'
  | 'app'
  | 'flushed';

interface MessageHandler {
  postMessage(text: string): Promise<unknown>;
}

function handler(): MessageHandler | null {
  const w = globalThis as unknown as {
    webkit?: { messageHandlers?: { velbrin?: MessageHandler } };
  };
  const h = w.webkit?.messageHandlers?.velbrin;
  return h && typeof h.postMessage === 'function' ? h : null;
}

/** True inside the desktop shell: its script message handler "velbrin" is present. */
export function isHost(): boolean {
  return handler() !== null;
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) return String((e as Error).message);
  return String(e);
}

/** Reads a reply that the shell may hand over as an object or as its JSON text. */
export function readReply(raw: unknown): unknown {
  let reply = raw;
  if (typeof reply === 'string') {
    try {
      reply = JSON.parse(reply);
    } catch {
      throw 'host reply is not JSON';
    }
  }
  if (!reply || typeof reply !== 'object') throw 'host reply is not an object';
  const r = reply as { ok?: unknown; value?: unknown; error?: unknown };
  if (r.ok === true) return r.value === undefined ? null : r.value;
  throw typeof r.error === 'string' ? r.error : errorText(r.error ?? 'host error');
}

/** Sends one message of `kind` with the extra fields of `body`; resolves with the reply's value. */
export async function send(kind: MessageKind, body: Record<string, unknown> = {}): Promise<unknown> {
  const h = handler();
  if (!h) throw NOT_A_HOST;
  const text = JSON.stringify({ v: 1, kind, ...body });
  let raw: unknown;
  try {
    raw = await h.postMessage(text);
  } catch (e) {
    // The shell hands its reply text over as the rejection's message (a string crosses the engine
    // as it is); anything else rejected is a failure with that text.
    const t = errorText(e);
    if (t.startsWith('{')) return readReply(t);
    throw t;
  }
  return readReply(raw);
}
