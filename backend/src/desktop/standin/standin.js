// The stand-in page: speaks the bridge exactly as the front end's host module does (one JSON
// text per message, replies {"ok":…}, rejections with the error text itself, one outstanding
// poll for events), so the shell can be driven and checked without the front end's build.
const handler = () => globalThis.webkit?.messageHandlers?.velbrin ?? null;

async function send(kind, body = {}) {
  const h = handler();
  if (!h) throw 'not a host';
  let raw;
  try {
    raw = await h.postMessage(JSON.stringify({ v: 1, kind, ...body }));
  } catch (e) {
    throw typeof e === 'string' ? e : String(e?.message ?? e);
  }
  const reply = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if (reply && reply.ok === true) return reply.value ?? null;
  throw typeof reply?.error === 'string' ? reply.error : 'host error';
}

const received = [];
const listeners = new Map();
let polling = false;

async function pollLoop() {
  if (polling) return;
  polling = true;
  while (listeners.size > 0) {
    try {
      const v = await send('poll');
      for (const e of v?.events ?? []) {
        received.push(e.event);
        for (const fn of listeners.get(e.event) ?? []) fn(e.payload ?? null);
      }
    } catch (err) {
      if (err === 'not a host') break;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
  polling = false;
}

async function listen(event, fn) {
  if (!listeners.has(event)) {
    listeners.set(event, new Set());
    await send('listen', { event });
  }
  listeners.get(event).add(fn);
  void pollLoop();
}

const taken = [];
async function takeActions() {
  const list = await send('invoke', { cmd: 'take_desktop_actions', args: {} });
  for (const a of list) {
    taken.push(a);
    const li = document.createElement('li');
    li.textContent = a.value === undefined ? a.kind : `${a.kind}: ${a.value}`;
    document.getElementById('actions').appendChild(li);
  }
}

// Tests drive these through WebDriver.
globalThis.standin = {
  invoke: (cmd, args = {}) => send('invoke', { cmd, args }),
  send,
  listen,
  received,
  taken,
  takeActions,
  ready: false,
};

(async () => {
  const status = document.getElementById('status');
  try {
    await listen('desktop://actions', () => void takeActions());
    await takeActions();
    status.textContent = 'connected';
  } catch (e) {
    status.textContent = `no bridge: ${e}`;
  }
  globalThis.standin.ready = true;
  requestAnimationFrame(() => {
    document.title = 'velbrin';
    performance.mark('velbrin-first-paint');
  });
})();
