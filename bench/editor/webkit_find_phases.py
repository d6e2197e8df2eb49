#!/usr/bin/env python3
"""Where a find-all's time goes in WebKitGTK, in the real program: not run by `make bench`; run it
by hand (through find_phases.mjs) when the WebKitGTK find figure needs explaining.

velbrin starts on its own data folder whose today's page holds the bench document, and the bare
TipTap editor is served from 127.0.0.1 into the same window, as in webkit.py. Each query is timed
as the bench times it (from the query set to the end of the painted frame after it) and split:

- script: the query's own handlers (the search, the count, what they set up);
- to the frame: from then to the start of the next animation frame (the engine's frame clock);
- frame: from that frame's first animation callback to the end of its rendering (the callbacks,
  the engine's style, layout and paint of the frame).

A variant of velbrin's page is "" (the page as built), "css:<rules>" (a style sheet added),
"js:<expression>|||<expression undoing it>", "direct" (the editor's find command called without
the find field) "field" (the find field's text set, with no search), "count" (the count's text set alone), "paint" (the bar's
outline colour changed: a repaint alone) or "noop" (nothing: an idle frame). Variants take turns in
the same page, round after round, so a change in the machine's load touches them alike.
"""
import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import webkit as W  # noqa: E402

dc, wk = W.dc, W.wk

# One query timed and split; `act` sets the query.
SPLIT = r"""
if (!window.__rafOwn) {
  // the page's own animation callbacks are timed: the part of the frame spent in them
  const own = (window.__rafOwn = window.requestAnimationFrame.bind(window));
  window.requestAnimationFrame = (f) => own((t) => {
    const a = performance.now();
    try { f(t); } finally { window.__rafMs = (window.__rafMs || 0) + performance.now() - a; }
  });
}
window.__findSplit = async (act) => {
  let raf = 0;
  const t0 = performance.now();
  window.__rafMs = 0;
  const end = new Promise((res) => window.__rafOwn(() => {
    raf = performance.now();
    const ch = new MessageChannel();
    ch.port1.onmessage = () => res(performance.now());
    ch.port2.postMessage(0);
  }));
  act();
  const t1 = performance.now();
  const t3 = await end;
  return {total: t3 - t0, script: t1 - t0, wait: raf - t1, frame: t3 - raf, callbacks: window.__rafMs};
};
window.__rafPeriod = () => new Promise((res) => {
  const ts = [];
  const f = (t) => { ts.push(t); if (ts.length < 31) requestAnimationFrame(f); else res(ts.slice(1).map((x, i) => x - ts[i])); };
  requestAnimationFrame(f);
});
"""
PROBE_RANGES = r"""
(() => {
  if (!document.getElementById('probe-style')) {
    const s = document.createElement('style'); s.id = 'probe-style';
    s.textContent = '::highlight(probe) { background-color: rgba(232, 197, 71, 0.45); }';
    document.head.append(s);
  }
  if (!CSS.highlights.get('probe')) CSS.highlights.set('probe', new Highlight());
  const h = innerHeight, out = [];
  for (const p of document.querySelectorAll('.ProseMirror p')) {
    const b = p.getBoundingClientRect();
    if (b.bottom < -h / 4 || b.top > h * 1.25) continue;
    const walk = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      const text = t.data.toLowerCase();
      for (let at = text.indexOf('shifted'); at >= 0; at = text.indexOf('shifted', at + 7)) {
        const r = new Range(); r.setStart(t, at); r.setEnd(t, at + 7); out.push(r);
      }
    }
  }
  window.__probeRanges = out;
})()
"""
FIELD = ("(q) => { const f = document.querySelector('.find-bar .find-query'); f.value = q;"
         " f.dispatchEvent(new Event('input', {bubbles: true})); }")
ACTS = {
    "": FIELD,
    "direct": "(q) => document.querySelector('.ProseMirror').editor.commands.setFindQuery(q)",
    "field": "(q) => { document.querySelector('.find-bar .find-query').value = q; }",
    "noop": "(q) => {}",
    # 100 look-ups of a document position's DOM near the caret, and of a block's element
    "dom100": "(q) => { if (!q) return; const v = document.querySelector('.ProseMirror').editor.view; const s = v.state.selection.from; for (let i = 0; i < 100; i++) v.domAtPos(s - (i % 10), 1); }",
    "node100": "(q) => { if (!q) return; const v = document.querySelector('.ProseMirror').editor.view; const s = v.state.selection.$from.before(1); for (let i = 0; i < 100; i++) v.nodeDOM(s); }",
    # the matches near the screen as ranges, added one by one to a highlight that is already
    # registered, or made into a new highlight registered in its place
    "hl-add": "(q) => { const h = CSS.highlights.get('probe'); if (!q) { h.clear(); return; } for (const r of window.__probeRanges) h.add(r); }",
    "hl-new": "(q) => { if (!q) { CSS.highlights.delete('probe'); return; } CSS.highlights.set('probe', new Highlight(...window.__probeRanges)); }",
    "count": "(q) => { document.querySelector('.find-bar .find-count').textContent = q; }",
    "paint": "(q) => { document.querySelector('.find-bar').style.outlineColor = q ? 'red' : ''; }",
}
NAMES = ("script", "to the frame", "frame", "of it the page's animation callbacks")


def main():
    ap = argparse.ArgumentParser()
    for a in ("--binary", "--bare", "--own", "--probes"):
        ap.add_argument(a, required=True)
    ap.add_argument("--variants", default='[""]', help="JSON list of variants for velbrin's page")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=5, help="queries of each word in a round")
    o = ap.parse_args()
    variants = json.loads(o.variants)
    b = W.Bench(argparse.Namespace(binary=o.binary, probes=o.probes, blocks=5000, trials=o.rounds))
    tmp = b.begin("velbrin-bench-find-phases-", o.bare)
    bare_url = b.bare_url
    queries = ["shifted", "part 4990"]
    rows = {}
    periods = []
    try:
        b.store_document(o.own)
        b.launch()
        for r in range(o.rounds):
            for ed in (W.OWN, W.BARE):
                b.wd.navigate(bare_url + "?empty")
                dc.wait_for_page(b.wd, bare_url, 60)
                time.sleep(0.5)
                if ed is W.BARE:
                    b.open(ed, bare_url, bare_url)
                else:
                    b.open(ed, "velbrin://app/index.html", "velbrin://app/")
                    b.caret_in_middle(ed, r)
                    wk.xdo("key", "ctrl+f")
                    if not dc.wait_until(lambda: b.wd.run("arguments[0](!!document.querySelector('.find-bar .find-query'))"), 30):
                        raise RuntimeError("velbrin: ctrl+f opened no find bar")
                b.wd.run(SPLIT + "; arguments[0](true)")
                time.sleep(0.5)
                periods += W.aw(b.wd, "async (done) => done(await window.__rafPeriod())")
                for v in (variants[r % len(variants):] + variants[:r % len(variants)] if ed is W.OWN else ["bare"]):
                    undo = None
                    # "<act>+<variant>": a variant of the page measured with another act than the query
                    base, plus, rest = v.partition("+") if v.split("+", 1)[0] in ACTS else ("", "", v)
                    act = ACTS.get(base or v, FIELD)
                    if ed is W.BARE:
                        act = "(q) => { window.__benchFound = window.__benchFindDrawn(q); }"
                        clear = "CSS.highlights.delete('bench-find')"
                    else:
                        clear = "(%s)('')" % act
                    page_v = rest if plus else v
                    if page_v.startswith("css:"):
                        b.wd.run("const s = document.createElement('style'); s.id = 'bench-variant'; s.textContent = %s;"
                                 " document.head.append(s); arguments[0](true)" % json.dumps(page_v[4:]))
                        undo = "document.getElementById('bench-variant').remove()"
                    elif page_v.startswith("js:"):
                        do, _, undo = page_v[3:].partition("|||")
                        b.wd.run(do + "; arguments[0](true)")
                    W.aw(b.wd, "async (done) => { await window.__bench.frameEnd(); await window.__bench.frameEnd(); done(true); }")
                    if v.startswith("hl-"):
                        b.wd.run(PROBE_RANGES + "; arguments[0](true)")
                    for q in queries:
                        for _ in range(o.repeat):
                            got = W.aw(b.wd, "async (done) => done(await window.__findSplit(() => (%s)(%s)))" % (act, json.dumps(q)))
                            W.aw(b.wd, "async (done) => { %s; await window.__bench.frameEnd(); await window.__bench.frameEnd(); done(true); }" % clear)
                            name = ("bare TipTap" if ed is W.BARE else f"velbrin {v}".strip()) + f" | {q}"
                            rows.setdefault(name, []).append(got)
                    if undo:
                        b.wd.run(undo + "; arguments[0](true)")
                print(f"[find-phases] round {r + 1} done: {ed['name']}", file=sys.stderr, flush=True)
        print(f"[find-phases] ms per query, {o.rounds} rounds of {o.repeat} queries; {os.popen('uptime').read().strip()}")
        print(f"[find-phases] animation frame period: median {statistics.median(periods):.1f} ms, "
              f"range {min(periods):.1f}..{max(periods):.1f}")
        for name, xs in sorted(rows.items(), key=lambda kv: kv[0].split(" | ")[1]):
            tot = [x["total"] for x in xs]
            qs = statistics.quantiles(tot, n=4)
            print(f"[find-phases] {name[:90]}")
            print(f"[find-phases]   total median {statistics.median(tot):.1f} (quartiles {qs[0]:.1f}..{qs[2]:.1f}, mean {statistics.mean(tot):.1f}); "
                  + ", ".join(f"{n} {statistics.mean(x[k] for x in xs):.1f}" for n, k in zip(NAMES, ("script", "wait", "frame", "callbacks"))))
    finally:
        b.end(tmp)


if __name__ == "__main__":
    sys.exit(main())
