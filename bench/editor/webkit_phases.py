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
- frame: from that frame's start to the end of its rendering, itself split into the style and
  the layout still due when the frame starts (each asked for alone in the frame's callback) and
  what is left until the message posted from the frame's callback comes (the benches' end of a
  frame); beside it, the timer: when a zero-delay timer set in the same callback ran. The timer
  runs once the frame's paint and commit are done, so it is the frame's own end; in WebKitGTK the
  page fetches a port's messages from the engine's network process, so what the message takes
  past the timer is that round trip (and whatever the page's main thread does before its answer
  is handled), not the frame.

Where the engine's time goes past the page's clock, a native profile says: with PHASES_PERF set,
each round's typing (and, with PHASES_IDLE, a few seconds of the page left alone, where the only
frames are the caret's blinks) is recorded with `perf record` on the web process, and the CPU
each kind of thread spent is printed per typed letter: the main thread (in the engine, in script,
in the system), the GL rasteriser's threads (under Xvfb the engine paints tiles and composites
them with Mesa's software GL), the compositor thread and the rest; the program's own process
(where the engine shows the frames) and the engine's network process (through which a message
between two ports of the page goes) are recorded beside it.

A variant is "" (the page as built), "css:<rules>" (a style sheet added while it types) or
"js:<expression>|||<expression undoing it>". Variants take turns in the same page, round after
round, so a change in the machine's load touches them alike.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import statistics
import sys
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
    const at = document.getSelection().anchorNode;
    const probe = at && (at.nodeType === 1 ? at : at.parentElement);
    requestAnimationFrame(() => {
      const t2 = performance.now();
      // the frame's style, then its layout, asked for here so that each is timed alone; what
      // is left until the message is the engine's paint and commit of the frame
      if (probe && probe.isConnected) getComputedStyle(probe).color;
      const t3 = performance.now();
      document.documentElement.getBoundingClientRect();
      const t4 = performance.now();
      // (the timer: the frame's end without the message's trip through another process)
      let t5 = 0;
      setTimeout(() => (t5 = performance.now()), 0);
      const ch = new MessageChannel();
      ch.port1.onmessage = () => row.push(t2 - t1, performance.now() - t2, t3 - t2, t4 - t3, performance.now() - t4, (t5 || performance.now()) - t4);
      ch.port2.postMessage(0);
    });
  };
})();
"""
# The style and the layout a typed letter costs the engine, which the editor asks for inside its
# dispatch (reading where the caret is): letters put into the caret's text with the editor's own
# watch of the page paused, after each the style (and, in the second run, the layout) asked for,
# and the letters taken out again. Medians over 15 runs of each.
STYLE_LAYOUT = r"""
(async () => {
  const ed = document.querySelector('.ProseMirror')?.editor;
  const at = document.getSelection().anchorNode;
  if (!ed || !at || at.nodeType !== 3) return null;
  const obs = ed.view.domObserver;
  const el = at.parentElement;
  // (the page's clock is coarse: each figure is the time of 20 letters, divided)
  const run = (withLayout) => {
    obs.stop();
    const t0 = performance.now();
    for (let i = 0; i < 20; i++) {
      at.insertData(at.length, 'x');
      getComputedStyle(el).color;
      if (withLayout) el.getBoundingClientRect();
    }
    const took = (performance.now() - t0) / 20;
    at.deleteData(at.length - 20, 20);
    el.getBoundingClientRect();
    obs.start();
    return took;
  };
  const style = [], both = [];
  for (let i = 0; i < 15; i++) {
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    style.push(run(false));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    both.push(run(true));
  }
  const med = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
  return [med(style), med(both) - med(style)];
})()
"""
NAMES = ("key to transaction", "transaction", "to the frame's start", "frame",
         "of it style", "layout", "paint and commit", "of it until the timer")


# PHASES_PERF=<folder>: each round after the first (which warms the page up) is also recorded with
# `perf record` on the engine's web process that holds the page (the largest one), into
# <folder>/<editor>-<variant>-<round>.data.
PERF_DIR = os.environ.get("PHASES_PERF")
# PHASES_DUMP=<expression>: its value in the page is printed after every round (what a variant kept)
DUMP = os.environ.get("PHASES_DUMP")
# PHASES_IDLE=<seconds>: with PHASES_PERF, also a recording of the page left alone that long
IDLE = float(os.environ.get("PHASES_IDLE", "0"))
# PHASES_SHOT=<folder>: a picture of the screen after every round (with
# WEBKIT_SHOW_COMPOSITING_DEBUG_VISUALS=1 it shows the engine's layers and their tiles)
SHOT = os.environ.get("PHASES_SHOT")


def web_process(b):
    def rss(pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                return int(next(line for line in f if line.startswith("VmRSS")).split()[1])
        except (OSError, StopIteration):
            return 0
    procs = [p for p in dc.descendants(b.driver.pid) if "WebKitWebProcess" in (W._exe(p) or "")]
    return max(procs, key=rss) if procs else None


def perf_start(b, name, pid=None):
    if not PERF_DIR:
        return None
    pid = pid or web_process(b)
    if not pid:
        return None
    os.makedirs(PERF_DIR, exist_ok=True)
    out = os.path.join(PERF_DIR, f"{name}.data")
    p = subprocess.Popen(["perf", "record", "-F", "2000", "-p", str(pid), "-o", out],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    print(f"[phases] perf on process {pid} into {out}", file=sys.stderr, flush=True)
    return p


def program_process(b):
    """The program's own process: the engine's UI side (where the frames are shown)."""
    return next((p for p in dc.descendants(b.driver.pid) if W._exe(p) == b.binary), None)


def network_process(b):
    """The engine's network process: a message between two ports of one page goes through it."""
    return next((p for p in dc.descendants(b.driver.pid) if "WebKitNetworkProcess" in (W._exe(p) or "")), None)


def perf_stop(p):
    if p:
        p.send_signal(signal.SIGINT)
        p.wait(60)


THREADS = ("main thread: engine", "main thread: script", "main thread: system", "GL raster (llvmpipe)",
           "compositor thread", "Skia GPU worker", "other threads")


def perf_split(path):
    """CPU ms per thread kind in a recording (`perf record -F 2000`: a sample is 0.5 ms of CPU)."""
    out = subprocess.run(["perf", "script", "-i", path, "-F", "comm,pid,tid,ip,dso", "-G"],
                         capture_output=True, text=True).stdout
    got = dict.fromkeys(THREADS, 0.0)
    for line in out.splitlines():
        m = re.match(r"\s*(.+?)\s+(\d+)/(\d+)\s+[0-9a-f]+\s+\((.*)\)", line)
        if not m:
            continue
        comm, pid, tid, dso = m.groups()
        if pid == tid:
            kind = ("main thread: script" if "javascriptcore" in dso or "perf-" in dso
                    else "main thread: engine" if "webkit2gtk" in dso else "main thread: system")
        elif comm.startswith("llvmpipe"):
            kind = "GL raster (llvmpipe)"
        elif "Compositor" in comm:
            kind = "compositor thread"
        elif comm.startswith("SkiaGPU"):
            kind = "Skia GPU worker"
        else:
            kind = "other threads"
        got[kind] += 0.5
    return got


def typed(b, ed, r, perf_name):
    """Letters typed as the bench's sustained typing does, recorded by perf (once the caret is in place)."""
    b.caret_in_middle(ed, r)
    caret_in_middle, b.caret_in_middle = b.caret_in_middle, lambda *a: None
    if perf_name and IDLE:
        # the same page left alone for a while with the caret in it: what a frame costs with no key
        idle = perf_start(b, perf_name + "-idle")
        time.sleep(IDLE)
        perf_stop(idle)
    rec = perf_start(b, perf_name) if perf_name else None
    ui = perf_start(b, perf_name + "-program", program_process(b)) if perf_name else None
    net = perf_start(b, perf_name + "-network", network_process(b)) if perf_name else None
    try:
        return b.sustained(ed, r)
    finally:
        b.caret_in_middle = caret_in_middle
        perf_stop(rec)
        perf_stop(ui)
        perf_stop(net)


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
    tmp = b.begin("velbrin-bench-phases-", o.bare)
    bare_url = b.bare_url
    rows = {}
    try:
        b.store_document(o.own)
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
                    perf_name = f"{ed['name']}-{vs.index(v)}-{r}" if PERF_DIR and (r or o.rounds == 1) else None
                    got = typed(b, ed, r, perf_name)
                    split = b.wd.run("arguments[0](window.__phases)")
                    if SHOT:
                        os.makedirs(SHOT, exist_ok=True)
                        subprocess.run(["import", "-window", "root", os.path.join(SHOT, f"{ed['name']}-{vs.index(v)}-{r}.png")], check=False)
                    if DUMP:
                        print(f"[phases] {ed['name']} {v[:40]}: {json.dumps(b.wd.run('arguments[0](%s)' % DUMP))[:3000]}", flush=True)
                    if undo:
                        b.wd.run(undo + "; arguments[0](true)")
                    wk.xdo("key", "ctrl+z")  # the typed letters out again, before the next variant
                    name = "bare TipTap" if ed is W.BARE else f"velbrin {v}".strip()
                    d = rows.setdefault(name, {"seen": [], "split": [], "perf": [], "idle": [], "program": [], "network": []})
                    if perf_name:
                        base = os.path.join(PERF_DIR, perf_name)
                        if os.path.exists(base + ".data"):
                            d["perf"].append((perf_split(base + ".data"), len(split)))
                        if os.path.exists(base + "-idle.data"):
                            d["idle"].append(perf_split(base + "-idle.data"))
                        for other in ("program", "network"):
                            if os.path.exists(f"{base}-{other}.data"):
                                d[other].append((perf_split(f"{base}-{other}.data"), len(split)))
                    d["seen"] += got["seen"]
                    d["split"] += [x for x in split if len(x) == len(NAMES)]
                    print(f"[phases] round {r + 1} done: {name[:70]}", file=sys.stderr, flush=True)
            b.caret_in_middle(ed, 0)
            sl = W.aw(b.wd, "async (done) => done(await %s)" % STYLE_LAYOUT.strip())
            rows.setdefault("bare TipTap" if ed is W.BARE else "velbrin", {"seen": [], "split": [], "perf": [], "idle": [], "program": [], "network": []})["sl"] = sl
        print(f"[phases] ms per typed letter, median over {o.rounds} rounds of {o.keys} letters; {os.popen('uptime').read().strip()}")
        for name, d in rows.items():
            med = [statistics.median(x[i] for x in d["split"]) if d["split"] else float("nan") for i in range(len(NAMES))]
            print(f"[phases] {name[:70]}")
            print(f"[phases]   key handler to painted frame: median {W.median(d['seen']):.1f}, p95 {W.p95(d['seen']):.1f}")
            print("[phases]   " + ", ".join(f"{n} {m:.1f}" for n, m in zip(NAMES, med)))
            # each letter from its key handler to its frame's end by the timer (no message's trip)
            own = [x[0] + x[1] + x[2] + x[4] + x[5] + x[7] for x in d["split"]]
            print(f"[phases]   key handler to the frame's end by the timer: median {W.median(own):.1f}, p95 {W.p95(own):.1f}")
            if d.get("sl"):
                print(f"[phases]   a letter's style {d['sl'][0]:.2f}, layout {d['sl'][1]:.2f} (asked for alone, median of 15 runs)")
            # medians over the rounds (a round where the machine or the page was busy stands out)
            if d["perf"]:
                per = {t: statistics.median(p[t] / max(k, 1) for p, k in d["perf"]) for t in THREADS}
                print(f"[phases]   CPU ms per typed letter (perf, median of {len(d['perf'])} rounds): "
                      + ", ".join(f"{t} {per[t]:.1f}" for t in THREADS) + f"; all {sum(per.values()):.1f}")
            for other, what in (("program", "the program's own process (the engine's UI side)"), ("network", "the engine's network process")):
                if d[other]:
                    per = {t: statistics.median(p[t] / max(k, 1) for p, k in d[other]) for t in THREADS}
                    print(f"[phases]   CPU ms per typed letter in {what}: "
                          + ", ".join(f"{t} {per[t]:.1f}" for t in THREADS if per[t]) + f"; all {sum(per.values()):.1f}")
            if d["idle"]:
                per = {t: statistics.median(p[t] / IDLE for p in d["idle"]) for t in THREADS}
                print(f"[phases]   CPU ms per idle second (the caret blinking, median of {len(d['idle'])} rounds): "
                      + ", ".join(f"{t} {per[t]:.1f}" for t in THREADS) + f"; all {sum(per.values()):.1f}")
    finally:
        b.end(tmp)


if __name__ == "__main__":
    sys.exit(main())
