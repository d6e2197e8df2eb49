#!/usr/bin/env python3
"""Launch to first paint of velbrin against a minimal WebKitGTK window, the bridge round trip, and
launch until the page view shows today's page on a lived-in data folder against an empty one.

Run inside `xvfb-run -a dbus-run-session -- python3 bench.py --binary PATH`. Both programs are
started by WebKitWebDriver in the same way, alternately, on the same display; a trial's figure is
the time from the session request (which launches the program) to the page's first contentful
paint, read from the page's own paint timing on the same clock. The baseline is
startup_baseline_window (a GTK window with one webview loading one static page). The round trip is a trivial command through the bridge
(invoke of get_global_shortcut: the page, the main loop, the command thread and back), beside the
bridge's own round trip without the dispatcher (app/version, answered on the main thread).

Today's page: each trial launches the program on a fresh copy of a data folder (the onboarded
empty folder, or the lived-in one of 10,000 pages and 200,000 recorded saves, both made by
lived_in_fixture), alternately, and times from the session request until the page view holds
today's page with its editor and no loading placeholder (polled every 20 ms); the page shown is
then checked to be the one get_or_create_today answers.
"""
import argparse
import json
import os
import shutil
import sqlite3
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
    // Every reply comes as the promise's rejection message.
    for (let j = 0; j < 10; j++) await h.postMessage(msg).catch(() => {});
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


# True once the page view shows a page with its editor, and no loading placeholder is left.
TODAY_SHOWN = """
const v = document.querySelector('section.page-view');
arguments[0](!!(v && v.dataset.pageId && !v.querySelector('.canvas-loading') && v.querySelector('.ProseMirror')));
"""

TODAY_ID = """
const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.velbrin;
h.postMessage(JSON.stringify({v: 1, kind: 'invoke', cmd: 'get_or_create_today', args: {}}))
  .catch((e) => (e && e.message !== undefined ? e.message : String(e)))
  .then((r) => done({shown: document.querySelector('section.page-view').dataset.pageId, answer: String(r)}));
"""


# Launches whose session did not come up within the driver's bound and were made again.
RELAUNCHED = []


def launch_to_today(port, launcher, again=True):
    """Milliseconds from the session request until the page view shows today's page.

    Now and then a session request gets no answer at all (no program is left running by then);
    that launch is made once more, and the run prints how many were."""
    wd = dc.WebDriver(port)
    caps = {"capabilities": {"alwaysMatch": {
        "pageLoadStrategy": "none", "webkitgtk:browserOptions": {"binary": launcher, "args": []}}}}
    t0 = time.monotonic()
    try:
        try:
            wd.sid = wd.req("POST", "/session", caps, timeout=40)["sessionId"]
        except TimeoutError:
            if not again:
                raise
            RELAUNCHED.append(launcher)
            return launch_to_today(port, launcher, again=False)
        if not dc.wait_until(lambda: wd.run(TODAY_SHOWN), 60, 0.02):
            raise RuntimeError(f"{launcher}: today's page never showed")
        ms = (time.monotonic() - t0) * 1000.0
        seen = wd.run(TODAY_ID, 30)
        if not seen or not seen["shown"] or seen["shown"] not in seen["answer"]:
            raise RuntimeError(f"{launcher}: the page shown is not today's: {seen}")
        return ms
    finally:
        wd.stop()


def settled(port, binary, folder, tmp, kind):
    """A copy of `folder` after one untimed launch that ran until the op-log backfill finished.

    The fixture writes its rows directly, so the log holds no operation for its trails and pins and
    the first launch records them (in batches under the database lock, beside the page's own
    commands). A person's lived-in file did that once, long ago: the trials start from the state
    that one launch leaves, the same for both folders."""
    home = os.path.join(tmp, f"settle-{kind}")
    data = os.path.join(home, "app.velbrin.Velbrin")
    os.makedirs(data)
    db = os.path.join(data, "lodrane.db")
    shutil.copyfile(os.path.join(folder, "lodrane.db"), db)
    launcher = os.path.join(tmp, f"settle-{kind}.sh")
    with open(launcher, "w") as f:
        f.write(f'#!/bin/sh\nXDG_DATA_HOME="{home}" exec "{binary}" "$@"\n')
    os.chmod(launcher, 0o755)

    def complete():
        c = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
        try:
            row = c.execute("SELECT value FROM op_log_meta WHERE key = 'backfill_complete'").fetchone()
            return bool(row and row[0] == "true")
        finally:
            c.close()

    wd = dc.WebDriver(port)
    caps = {"capabilities": {"alwaysMatch": {
        "pageLoadStrategy": "none", "webkitgtk:browserOptions": {"binary": launcher, "args": []}}}}
    try:
        wd.sid = wd.req("POST", "/session", caps, timeout=40)["sessionId"]
        if not dc.wait_until(lambda: wd.run(TODAY_SHOWN), 120, 0.1):
            raise RuntimeError(f"{kind}: today's page never showed while settling")
        if not dc.wait_until(complete, 600, 0.5):
            raise RuntimeError(f"{kind}: the op-log backfill did not finish")
    finally:
        wd.stop()
    c = sqlite3.connect(db)
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    c.close()
    return data


def today_trials(port, binary, fixture, tmp, trials, settle):
    """Medians of launch-to-today's-page on fresh copies of the empty and the lived-in folder."""
    folders = {kind: subprocess.run([fixture] + args, check=True, capture_output=True, text=True).stdout.strip()
               for kind, args in (("empty", ["--empty"]), ("lived-in", []))}
    if settle:
        folders = {kind: settled(port, binary, folder, tmp, kind) for kind, folder in folders.items()}
    times = {"empty": [], "lived-in": []}
    for trial in range(trials + 1):  # the first round warms the caches and is not counted
        order = ("empty", "lived-in") if trial % 2 == 0 else ("lived-in", "empty")
        for kind in order:
            home = os.path.join(tmp, f"today-{kind}-{trial}")
            data = os.path.join(home, "app.velbrin.Velbrin")
            os.makedirs(data)
            shutil.copyfile(os.path.join(folders[kind], "lodrane.db"), os.path.join(data, "lodrane.db"))
            launcher = os.path.join(tmp, f"launch-{kind}-{trial}.sh")
            with open(launcher, "w") as f:
                f.write(f'#!/bin/sh\nXDG_DATA_HOME="{home}" exec "{binary}" "$@"\n')
            os.chmod(launcher, 0o755)
            ms = launch_to_today(port, launcher)
            if trial:
                times[kind].append(ms)
            shutil.rmtree(home, ignore_errors=True)
    return statistics.median(times["empty"]), statistics.median(times["lived-in"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--trials", type=int, default=5)
    ap.add_argument("--fixture", help="lived_in_fixture, which prints the data folders of the today's-page trials")
    ap.add_argument("--today-trials", type=int, default=9)
    ap.add_argument("--unsettled", action="store_true",
                    help="time the trials on the fixture as written, its first launch's op-log backfill included")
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
        if opts.fixture:
            e, l = today_trials(port, binary, os.path.abspath(opts.fixture), tmp, opts.today_trials, not opts.unsettled)
            verdict = "met" if l / e <= 1.2 else "missed"
            state = "as written, first-launch backfill included" if opts.unsettled else "after one settling launch"
            print(f"startup: launch until the page view shows today's page  lived-in folder {l:.0f} ms  "
                  f"empty folder {e:.0f} ms  ratio {l / e:.2f} (medians of {opts.today_trials}; {state}; "
                  f"load {' '.join(f'{x:.1f}' for x in os.getloadavg())})")
            if RELAUNCHED:
                print(f"  ({len(RELAUNCHED)} launch(es) got no session within 40 s and were made again)")
            print(f"figure: launch to today's page, lived-in / empty folder = {l / e:.3g} (target <= 1.2) {verdict}",
                  flush=True)
    finally:
        dc.stop_tree(driver)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
