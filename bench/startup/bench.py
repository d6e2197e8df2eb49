#!/usr/bin/env python3
"""Launch to first paint of velbrin against a minimal WebKitGTK window, and the bridge round trip.

Run inside `xvfb-run -a dbus-run-session -- python3 bench.py --binary PATH`. Both programs are
started by WebKitWebDriver in the same way, alternately, on the same display; a trial's figure is
the time from the session request (which launches the program) to the page's first contentful
paint, read from the page's own paint timing on the same clock. The baseline is
startup_baseline_window (a GTK window with one webview loading one static page). The round trip is a trivial command through the bridge
(invoke of get_global_shortcut: the page, the main loop, the command thread and back), beside the
bridge's own round trip without the dispatcher (app/version, answered on the main thread).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "backend", "tests", "desktop"))
import desktop_checks as dc  # noqa: E402

PAINT = """
const done = arguments[arguments.length - 1];
const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint')
       || performance.getEntriesByType('paint').find((p) => p.name === 'first-paint');
done(e ? performance.timeOrigin + e.startTime : null);
"""

# The page's clock is coarsened to whole milliseconds, so round trips are timed in batches of ten
# sequential ones and the percentiles are taken over the batches' per-trip means.
ROUND_TRIPS = """
const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.velbrin;
const msg = JSON.stringify(%s);
(async () => {
  const t = [];
  for (let i = 0; i < %d; i++) {
    const a = performance.now();
    for (let j = 0; j < 10; j++) await h.postMessage(msg);
    t.push((performance.now() - a) / 10);
  }
  t.sort((x, y) => x - y);
  done({p50: t[Math.floor(t.length / 2)], p95: t[Math.floor(t.length * 0.95)]});
})();
"""


def launch_to_paint(port, binary, args):
    """Milliseconds from the session request to the first contentful paint of the page."""
    wd = dc.WebDriver(port)
    caps = {"capabilities": {"alwaysMatch": {
        "pageLoadStrategy": "none", "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
    t0 = time.time() * 1000.0
    try:
        wd.sid = wd.req("POST", "/session", caps, timeout=40)["sessionId"]
        painted = dc.wait_until(lambda: wd.run(PAINT), 30, 0.05)
        if not painted:
            raise RuntimeError(f"{binary}: no paint entry")
        return painted - t0, wd
    except Exception:
        wd.stop()
        raise


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--trials", type=int, default=5)
    opts = ap.parse_args()
    binary = os.path.abspath(opts.binary)
    baseline = os.path.abspath(opts.baseline)
    tmp = tempfile.mkdtemp(prefix="velbrin-bench-")
    dc.private_environment(tmp)
    port = dc.free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        dc.wait_until(lambda: dc.WebDriver(port).req("GET", "/status", timeout=2), 15)
        ours, base = [], []
        rt = rt_base = None
        # One launch of each first: the database is created and the caches are warm for both.
        for trial in range(opts.trials + 1):
            ms, wd = launch_to_paint(port, binary, [])
            if trial == opts.trials:
                rt = wd.run(ROUND_TRIPS % (json.dumps({"v": 1, "kind": "invoke", "cmd": "get_global_shortcut", "args": {}}), 100), 60)
                rt_base = wd.run(ROUND_TRIPS % (json.dumps({"v": 1, "kind": "app", "op": "version"}), 100), 60)
            wd.stop()
            if trial:
                ours.append(ms)
            ms, wd = launch_to_paint(port, baseline, [])
            wd.stop()
            if trial:
                base.append(ms)
        o, b = statistics.median(ours), statistics.median(base)
        print(f"startup: launch to first paint  velbrin {o:.0f} ms  minimal WebKitGTK window {b:.0f} ms  "
              f"ratio {o / b:.2f} (target <= 1.3; medians of {opts.trials})")
        print(f"bridge round trip: invoke p50 {rt['p50']:.3f} ms (p95 {rt['p95']:.3f})  "
              f"host op p50 {rt_base['p50']:.3f} ms (p95 {rt_base['p95']:.3f})  ratio {rt['p50'] / rt_base['p50']:.2f} "
              f"(target p50 < 1 ms)")
    finally:
        dc.stop_tree(driver)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
