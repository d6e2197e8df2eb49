// The in-page probes of the editor benchmark, the same in every engine: a plain script (no module)
// run in each document before the bench drives it. Every figure ends at the end of a painted
// frame: a message posted from an animation callback runs once that frame's style, layout, paint
// and commit are done (raster happens on other threads and is not in the figure, for either
// editor). Keys are real keys sent by the bench; the probes only watch.
(() => {
  if (window.__bench) return;
  const B = (window.__bench = { lat: [], slash: [], paste: [], armed: null });
  const frameEnd = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolve(performance.now());
        ch.port2.postMessage(0);
      }),
    );
  // An event's timeStamp is when the engine took the input in (time spent queued behind the
  // page's own work counts); an engine whose stamps are on another clock falls back to now.
  const stamp = (e) => {
    const now = performance.now();
    return e.timeStamp > 0 && e.timeStamp <= now && now - e.timeStamp < 60000 ? e.timeStamp : now;
  };
  B.frameEnd = frameEnd;

  /**
   * Answers once the page draws its frames on time again: `n` animation frames in a row, each
   * within `gap` ms of the one before (or after `timeout` ms whatever comes), so that a measured
   * query does not land on work the page left from opening it.
   */
  B.settled = (n = 5, gap = 25, timeout = 3000) =>
    new Promise((resolve) => {
      const start = performance.now();
      let last = 0;
      let steady = 0;
      const tick = (t) => {
        steady = last && t - last <= gap ? steady + 1 : 0;
        last = t;
        if (steady >= n || t - start > timeout) resolve(steady >= n);
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });

  addEventListener(
    'keydown',
    (e) => {
      const t0 = stamp(e);
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      if (B.armed && e.key === B.armed.key) {
        const { key, selector, done } = B.armed;
        B.armed = null;
        if (key === '/') {
          // from the key to the first frame that shows the menu
          const look = () =>
            requestAnimationFrame(() => {
              const el = document.querySelector(selector);
              if (!el || !el.children.length || getComputedStyle(el).visibility !== 'visible') return look();
              const ch = new MessageChannel();
              ch.port1.onmessage = () => done(performance.now() - t0);
              ch.port2.postMessage(0);
            });
          look();
        } else {
          B.pasteKey = performance.now();
          requestAnimationFrame(() => {
            B.pasteFrame = performance.now();
            const ch = new MessageChannel();
            ch.port1.onmessage = () => done((B.pasteEnd = performance.now()) - B.pasteStart);
            ch.port2.postMessage(0);
          });
        }
        return;
      }
      if (!/^[a-z]$/.test(e.key)) return; // typed letters only
      frameEnd().then((t) => B.lat.push(t - t0));
    },
    true,
  );

  /**
   * Every transaction of the editor holding `el` (a TipTap editor's element names its editor),
   * timed: when its dispatch began and ended, and of that the view's redraw (`updateState`: the
   * new elements and node views, and any layout read in it). Installed once per view.
   */
  const watchDispatch = (el) => {
    const view = el?.closest?.('.ProseMirror')?.editor?.view;
    if (!view || view.__benchTimed) return;
    view.__benchTimed = true;
    const [dispatch, updateState] = [view.dispatch, view.updateState];
    let draw = 0;
    view.updateState = function (state) {
      const t = performance.now();
      updateState.call(this, state);
      draw += performance.now() - t;
    };
    view.dispatch = function (tr) {
      const [t, d] = [performance.now(), draw];
      dispatch.call(this, tr);
      B.dispatches?.push({ start: t, end: performance.now(), draw: draw - d });
    };
  };

  /**
   * Where the last paste's time went, in ms: `parse` from the paste event to the editor's first
   * transaction (filtering and parsing the clipboard, the editor's paste transforms), `apply` the
   * transactions' own work (plugins' state) and `draw` the view's redraw in them, `toKey` until the
   * probe key came and was handled (with any frame drawn before it), `frame` the style, layout and
   * paint of the frame showing the key.
   */
  B.pasteSplit = () => {
    const ds = B.dispatches ?? [];
    if (!ds.length) return null;
    const inPaste = ds.filter((d) => d.start < B.pasteKey);
    const draw = inPaste.reduce((a, d) => a + d.draw, 0);
    const all = inPaste.reduce((a, d) => a + d.end - d.start, 0);
    const last = inPaste.length ? inPaste.at(-1).end : B.pasteStart;
    return { parse: ds[0].start - B.pasteStart, apply: all - draw, draw, toKey: B.pasteFrame - last, frame: B.pasteEnd - B.pasteFrame };
  };

  /** Answers a promise of the time from the next "/" to the first frame that shows `selector` with rows. */
  B.armSlash = (selector) => new Promise((done) => (B.armed = { key: '/', selector, done }));

  /**
   * The paste of `text` (and of `html` beside it, when given) as a clipboard would hand it over,
   * and the time from then until a probe key pressed right after it is painted: until the editor
   * responds again. Answers the promise of that time; the bench presses `key` as soon as this
   * returns.
   */
  B.paste = (text, key, html) => {
    const target = document.activeElement;
    watchDispatch(target);
    B.dispatches = [];
    const data = new DataTransfer();
    data.setData('text/plain', text);
    if (html) data.setData('text/html', html);
    const done = new Promise((resolve) => (B.armed = { key, done: resolve }));
    B.pasteStart = performance.now();
    target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    return done;
  };

  /**
   * Types `q` into the find field at once and answers the time until that frame is painted; the
   * part spent in the input's own handlers (the search and what it sets up) is kept in
   * `B.findScript`, the rest is the engine's style, layout and paint of that frame.
   */
  B.findByField = async (selector, q) => {
    const field = document.querySelector(selector);
    const t0 = performance.now();
    field.value = q;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    B.findScript = performance.now() - t0;
    return (await frameEnd()) - t0;
  };
})();
