#!/usr/bin/env python3
"""Where the 1 MB web page paste's time goes in WebKitGTK, in the real program: not run by
`make bench`; run it by hand (through paste_phases.mjs) when the WebKitGTK paste figure needs
explaining.

velbrin starts on its own data folder, as in webkit.py, and the bare TipTap editor (with DOMPurify)
is served from 127.0.0.1 into the same window. Each round pastes the bench's 1 MB web page into a
new page of velbrin, once per variant, and into an empty bare editor, as the bench does (the paste
event, then a real X key after it; the time until the key's frame is painted), and splits it as the
bench does (probes.js, pasteSplit: parse, apply, draw, toKey, frame). The view's redraw ("draw") is
split further at the editor's DOM selection update, where the engine lays out the new content:

- build: the view's redraw up to the selection update (elements, node views, decorations);
- style: the style of the whole page, asked for alone just before the selection update;
- layout: then the page's layout, asked for alone;
- select: the selection update itself, with style and layout already done;
- after: the rest of the redraw (plugin views, the scroll to the selection).

With --paste (a file of text), each round also pastes that text into a new page of velbrin. Every
velbrin paste's stored document is read back from the program's database once its save has settled,
and its SHA-256 printed with the block ids made alike (ids are random): a change that must not touch
the stored document keeps these the same.

A variant is "" (the page as built), "css:<rules>" (a style sheet added before the paste) or
"js:<expression>|||<expression undoing it>" (run before the paste; the undo after it; an expression
may set `window.__beforeStyle` to a function of the view, called on the new content before its style
is asked for). `window.__dropRules(<regular expression>)` takes the author style rules whose
selector matches out of the page, `window.__restoreRules()` puts them back. Variants take
turns round after round, so a change in the machine's load touches them alike. PHASES_DUMP=
<expression> prints a value from velbrin's page after every paste.
"""
import argparse
import hashlib
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import webkit as W  # noqa: E402

dc, wk = W.dc, W.wk

DUMP = os.environ.get("PHASES_DUMP")

# Wraps the bench's paste so that, once the focus is in the editor, the view's redraw is timed and
# split at its DOM selection update (the style and the layout due then asked for first, each alone).
DEEP = r"""
(() => {
  const B = window.__bench;
  if (!B || B.__deep) return;
  B.__deep = true;
  // the author style rules whose selector matches `re` taken out of the page (for a variant), and put back
  const dropped = [];
  window.__dropRules = (re) => {
    const pick = new RegExp(re);
    const walk = (holder) => {
      for (let i = holder.cssRules.length - 1; i >= 0; i--) {
        const rule = holder.cssRules[i];
        if (rule.cssRules && !(rule instanceof CSSStyleRule)) walk(rule);
        else if (rule instanceof CSSStyleRule && pick.test(rule.selectorText)) {
          dropped.push([holder, i, rule.cssText]);
          holder.deleteRule(i);
        }
      }
    };
    for (const sheet of document.styleSheets) {
      try { walk(sheet); } catch { /* not readable */ }
    }
    return dropped.length;
  };
  window.__restoreRules = () => {
    while (dropped.length) {
      const [holder, i, text] = dropped.pop();
      holder.insertRule(text, i);
    }
  };
  const paste = B.paste;
  B.paste = (text, key, html) => {
    const view = document.activeElement?.closest?.('.ProseMirror')?.editor?.view;
    window.__deep = [];
    if (view && !view.__deepTimed) {
      view.__deepTimed = true;
      let cur = null;
      const updateState = view.updateState;
      view.updateState = function (state) {
        const row = (cur = { start: performance.now() });
        updateState.call(this, state);
        row.end = performance.now();
        cur = null;
        window.__deep.push(row);
      };
      const sel = view.domSel;
      const sync = sel.sync;
      sel.sync = function (force) {
        const row = cur;
        if (!row) return sync.call(this, force);
        // (a variant's change to the new content, before its style: counted in build)
        window.__beforeStyle?.(view);
        row.elements = view.dom.getElementsByTagName('*').length;
        row.held = view.dom.getElementsByClassName('paste-held').length;
        row.at = performance.now();
        const last = view.dom.lastElementChild;
        if (last) getComputedStyle(last).color;
        row.styled = performance.now();
        view.dom.getBoundingClientRect();
        document.documentElement.offsetHeight;
        row.laid = performance.now();
        sync.call(this, force);
        row.synced = performance.now();
      };
    }
    return paste(text, key, html);
  };
})();
"""
DEEP_READ = r"""
arguments[0]((() => {
  const rows = (window.__deep || []).filter((r) => r.start < window.__bench.pasteKey);
  const sum = (f) => rows.reduce((a, r) => a + (r.at ? f(r) : 0), 0);
  return {
    build: sum((r) => r.at - r.start), style: sum((r) => r.styled - r.at), layout: sum((r) => r.laid - r.styled),
    select: sum((r) => r.synced - r.laid), after: sum((r) => r.end - r.synced),
    elements: Math.max(0, ...rows.map((r) => r.elements || 0)), held: Math.max(0, ...rows.map((r) => r.held || 0)),
    all: document.getElementsByTagName('*').length,
  };
})())
"""
def saved_digest(b, page):
    """The stored document of `page` once two reads a second apart agree, hashed with its block ids made alike."""
    def read():
        got = dc.rows(b.db_file, "SELECT content_json FROM pages WHERE id = ?", (page,))
        return got[0][0] if got and got[0][0] else None
    last = None
    for _ in range(60):
        now = read()
        if now is not None and now == last:
            break
        last = now
        time.sleep(1)
    def alike(node):
        if isinstance(node, dict):
            return {k: ("-" if k == "blockId" and v else alike(v)) for k, v in node.items()}
        if isinstance(node, list):
            return [alike(x) for x in node]
        return node
    doc = alike(json.loads(last))
    return hashlib.sha256(json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()).hexdigest()[:16]


PARTS = ("total", "parse", "apply", "draw", "toKey", "frame", "build", "style", "layout", "select", "after")


def new_page(b):
    """A new empty page of velbrin (the rail's +), velbrin's page opened first when another is; answers its id."""
    if not b.wd.run("arguments[0](!!document.querySelector('.rail-add'))"):
        b.wd.navigate("velbrin://app/index.html")
        dc.wait_for_page(b.wd, "velbrin://app/", 60)
        dc.wait_until(lambda: b.wd.run("arguments[0](!!document.querySelector('.rail-add'))"), 60)
    before = b.wd.run(wk.PAGE_ID)
    wk.click(b.wd, b.origin, ".rail-add")
    if not dc.wait_until(lambda: b.wd.run(wk.PAGE_ID) not in (before, ""), 30):
        raise RuntimeError("velbrin: + made no new page")
    dc.wait_until(lambda: b.wd.run("arguments[0](document.querySelectorAll('.tiptap-editor > *').length < 5)"), 30)
    return b.wd.run(wk.PAGE_ID)


def main():
    ap = argparse.ArgumentParser()
    for a in ("--binary", "--bare", "--own", "--probes", "--paste-html"):
        ap.add_argument(a, required=True)
    ap.add_argument("--paste", help="a file of text also pasted into a new page each round")
    ap.add_argument("--variants", default='[""]', help="JSON list of variants for velbrin's page")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-bare", action="store_true")
    o = ap.parse_args()
    variants = json.loads(o.variants)
    b = W.Bench(argparse.Namespace(binary=o.binary, probes=o.probes, blocks=5000, trials=o.rounds))
    b.paste_text = "pasted"
    text = open(o.paste).read() if o.paste else None
    digests = {}
    html = open(o.paste_html).read()
    tmp = b.begin("velbrin-bench-paste-phases-", o.bare)
    bare_url = b.bare_url
    rows = {}
    load = []
    try:
        b.store_document(o.own)
        b.launch()
        for r in range(o.rounds):
            load.append(os.getloadavg()[0])
            order = variants[r % len(variants):] + variants[:r % len(variants)]
            if text is not None:
                b.paste_text = text
                page = new_page(b)
                b.wd.run(b.probes + "; arguments[0](true)")
                took = b.paste(W.OWN, None, 2000)
                b.paste_text = "pasted"
                if not dc.wait_until(lambda: b.saved_paragraphs(page) >= 2000, 60, 0.25):
                    raise RuntimeError("velbrin: the pasted text was not saved within a minute")
                digests.setdefault("1 MB text", set()).add(saved_digest(b, page))
                print(f"[paste-phases] round {r + 1}: text: {took:.0f} ms", file=sys.stderr, flush=True)
            for v in order + ([] if o.no_bare else [None]):
                if v is None:
                    b.wd.navigate(bare_url + "?empty")
                    dc.wait_for_page(b.wd, bare_url, 60)
                    dc.wait_until(lambda: b.wd.run("arguments[0](window.__benchReady === true)"), 60)
                    ed, name = W.BARE, "bare TipTap + DOMPurify"
                else:
                    new_page(b)
                    ed, name = W.OWN, f"velbrin {v}".strip()
                b.wd.run(b.probes + ";" + DEEP + "; arguments[0](true)")
                undo = None
                if v and v.startswith("css:"):
                    b.wd.run("const s = document.createElement('style'); s.id = 'bench-variant'; s.textContent = %s;"
                             " document.head.append(s); arguments[0](true)" % json.dumps(v[4:]))
                    undo = "document.getElementById('bench-variant')?.remove()"
                elif v and v.startswith("js:"):
                    do, _, undo = v[3:].partition("|||")
                    b.wd.run(do + "; arguments[0](true)")
                total = b.paste(ed, html, 1000)
                split = b.wd.run("arguments[0](window.__bench.pasteSplit())") or {}
                deep = b.wd.run(DEEP_READ)
                if DUMP and ed is W.OWN:
                    print(f"[paste-phases] {name[:40]}: {json.dumps(b.wd.run('arguments[0](%s)' % DUMP))[:3000]}", flush=True)
                if undo:
                    b.wd.run(undo + "; arguments[0](true)")
                rows.setdefault(name, []).append({"total": total, **split, **deep})
                if ed is W.OWN:
                    page = b.wd.run(wk.PAGE_ID)
                    if not dc.wait_until(lambda: b.saved_paragraphs(page) >= 1000, 60, 0.25):
                        raise RuntimeError("velbrin: the pasted page was not saved within a minute")
                    digests.setdefault(f"1 MB web page, {name}", set()).add(saved_digest(b, page))
                print(f"[paste-phases] round {r + 1}: {name[:60]}: {total:.0f} ms", file=sys.stderr, flush=True)
        print(f"[paste-phases] ms, median (range) over {o.rounds} rounds; load (1 min) {' .. '.join(f'{x:.1f}' for x in load)}; "
              f"{os.popen('uptime').read().strip()}")
        for name, xs in rows.items():
            print(f"[paste-phases] {name[:90]}: elements in the editor {xs[-1]['elements']} ({xs[-1]['held']} held), in the page after {xs[-1]['all']}")
            print("[paste-phases]   " + ", ".join(
                f"{p} {statistics.median(x.get(p, float('nan')) for x in xs):.0f} ({min(x.get(p, 0) for x in xs):.0f}..{max(x.get(p, 0) for x in xs):.0f})"
                for p in PARTS))
        for what, ds in digests.items():
            print(f"[paste-phases] stored document of the {what} (block ids made alike): {', '.join(sorted(ds))}")
    finally:
        b.end(tmp)


if __name__ == "__main__":
    sys.exit(main())
