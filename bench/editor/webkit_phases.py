#!/usr/bin/env python3
"""Where a typed key's time goes in WebKitGTK, in the real program: not run by `make bench`; run
it by hand (through phases.mjs) when the WebKitGTK typing figure needs explaining.

velbrin starts on its own data folder whose today's page holds the bench document, and the bare
TipTap editor is served from 127.0.0.1 into the same window, as in webkit.py. For each editor, and
for each variant on velbrin's page, letters are typed with real X keys (xdotool, 30 ms apart) and
every key's time is split at the editor's transaction:

- key to transaction: from the page's first key handler to the editor's dispatch (the key
  handlers, the engine's own text insertion, the editor reading the change);
- transaction: the dispatch itself (plugins, views, the layout the editor reads);
- to the frame's start: from the dispatch to the animation frame that follows (other tasks and
  timers);
- frame: from that frame's start to the end of its rendering (the engine's style, layout and
  paint of it).

A variant is "" (the page as built), "css:<rules>" (a style sheet added while it types) or
"js:<expression>|||<expression undoing it>". Variants take turns in the same page, round after
round, so a change in the machine's load touches them alike.
"""
import argparse
import http.server
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import webkit as W  # noqa: E402

dc, wk = W.dc, W.wk

# Splits every typed letter's time at the editor's dispatch; the rows are read back by the bench.
PHASES = r"""
(() => {
  const ed = document.querySelector('.ProseMirror')?.editor;
  window.__phases = [];
  if (!ed || ed.view.__phased) return;
  ed.view.__phased = true;
  let key = 0;
  addEventListener('keydown', (e) => { if (/^[a-z]$/.test(e.key)) key = performance.now(); }, true);
  const view = ed.view;
  const dispatch = view.dispatch;
  view.dispatch = (tr) => {
    const t0 = performance.now();
    dispatch(tr);
    const t1 = performance.now();
    if (!key) return;
    const row = [t0 - key, t1 - t0];
    key = 0;
    window.__phases.push(row);
    requestAnimationFrame(() => {
      const t2 = performance.now();
      const ch = new MessageChannel();
      ch.port1.onmessage = () => row.push(t2 - t1, performance.now() - t2);
      ch.port2.postMessage(0);
    });
  };
})();
"""
NAMES = ("key to transaction", "transaction", "to the frame's start", "frame")


def main():
    ap = argparse.ArgumentParser()
    for a in ("--binary", "--bare", "--own", "--probes"):
        ap.add_argument(a, required=True)
    ap.add_argument("--variants", default='[""]', help="JSON list of variants for velbrin's page")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keys", type=int, default=40)
    o = ap.parse_args()
    variants = json.loads(o.variants)
    W.SUSTAINED_KEYS = o.keys
    b = W.Bench(argparse.Namespace(binary=o.binary, probes=o.probes, blocks=5000, trials=o.rounds))
    tmp = tempfile.mkdtemp(prefix="velbrin-bench-phases-")
    dc.private_environment(tmp)
    site = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=o.bare, **k))
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    threading.Thread(target=site.serve_forever, daemon=True).start()
    bare_url = f"http://127.0.0.1:{site.server_address[1]}/"
    b.driver, b.wd = dc.start_driver(tmp)
    rows = {}
    try:
        if dc.wait_until(lambda: b.wd.req("GET", "/status", timeout=2), 15) is None:
            raise RuntimeError("WebKitWebDriver did not start")
        wk.launch(b.wd, b.binary)
        r = dc.invoke(b.wd, "save_page_content", {"pageId": b.wd.run(wk.PAGE_ID), "contentJson": open(o.own).read(), "yjsState": None})
        if r.get("ok") is not True:
            raise RuntimeError(f"the document was not stored: {r}")
        b.stop_program()
        b.launch()
        for ed, vs in ((W.OWN, variants), (W.BARE, [""])):
            # from another page first, so that the ready probe reads the page opened here
            b.wd.navigate(bare_url + "?empty")
            dc.wait_for_page(b.wd, bare_url, 60)
            time.sleep(0.5)
            if ed is W.BARE:
                b.open(ed, bare_url, bare_url)
            else:
                b.open(ed, "velbrin://app/index.html", "velbrin://app/")
            b.wd.run(PHASES + "; arguments[0](true)")
            for r in range(o.rounds):
                for v in vs:
                    undo = None
                    if v.startswith("css:"):
                        b.wd.run("const s = document.createElement('style'); s.id = 'bench-variant'; s.textContent = %s;"
                                 " document.head.append(s); arguments[0](true)" % json.dumps(v[4:]))
                        undo = "document.getElementById('bench-variant').remove()"
                    elif v.startswith("js:"):
                        do, _, undo = v[3:].partition("|||")
                        b.wd.run(do + "; arguments[0](true)")
                    b.wd.run("window.__phases = []; arguments[0](true)")
                    got = b.sustained(ed, r)
                    split = b.wd.run("arguments[0](window.__phases)")
                    if undo:
                        b.wd.run(undo + "; arguments[0](true)")
                    wk.xdo("key", "ctrl+z")  # the typed letters out again, before the next variant
                    name = "bare TipTap" if ed is W.BARE else f"velbrin {v}".strip()
                    d = rows.setdefault(name, {"seen": [], "split": []})
                    d["seen"] += got["seen"]
                    d["split"] += [x for x in split if len(x) == 4]
                    print(f"[phases] round {r + 1} done: {name[:70]}", file=sys.stderr, flush=True)
        print(f"[phases] ms per typed letter, median over {o.rounds} rounds of {o.keys} letters; {os.popen('uptime').read().strip()}")
        for name, d in rows.items():
            med = [statistics.median(x[i] for x in d["split"]) if d["split"] else float("nan") for i in range(4)]
            print(f"[phases] {name[:70]}")
            print(f"[phases]   key handler to painted frame: median {W.median(d['seen']):.1f}, p95 {W.p95(d['seen']):.1f}")
            print("[phases]   " + ", ".join(f"{n} {m:.1f}" for n, m in zip(NAMES, med)))
    finally:
        b.wd.stop()
        dc.stop_tree(b.driver)
        site.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
