#!/usr/bin/env python3
"""The trail folder export of 5,000 pages and 500 images, from the settings panel of the real program.

Run inside `xvfb-run -a dbus-run-session -- python3 trail_folder.py --binary PATH --fixture PATH`.
trail_export_fixture writes the data folder first; the program is started on it only then, and
runs until today's page shows and the op-log backfill of the directly written rows is done. Then,
alternately, ROUNDS times each:

- the program: the panel's "export" button, the real folder picker answered with a fresh empty
  folder; timed by the page's own measures of each round's steps, which run from the picker's
  answer to the export's end (the data read, building and writing the files, the images, the
  README with the one flush at the end), printed as medians; the time from the picker's "Open"
  until the panel reports the export is printed beside it (it holds the picker's own closing);
- a plain script: the same Markdown bytes (read back from that round's export) written to a fresh
  folder and the same image files copied from the data folder, in this process.

Prints both medians and their ratio as a `figure:` line (target <= 3), and once the plain script's
time when it flushes every Markdown file to the disk on its own (what a flush per file costs).
"""
import argparse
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
import settings_export as se  # noqa: E402
import writing_kept as wk  # noqa: E402

ROUNDS = 3
TARGET = 3.0
PAGES, IMAGES = 5000, 500
SESSION_WAIT = 180  # seconds for the driver to hand over a session on a program that opens 5,000 pages
EXPORT_WAIT = 600

TODAY_SHOWN = """
const v = document.querySelector('section.page-view');
arguments[0](!!(v && v.dataset.pageId && !v.querySelector('.canvas-loading') && v.querySelector('.ProseMirror')));
"""


def start_session(wd, binary):
    caps = {"capabilities": {"alwaysMatch": {
        "pageLoadStrategy": "none", "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
    end = time.monotonic() + SESSION_WAIT
    while True:
        try:
            wd.sid = wd.req("POST", "/session", caps, timeout=SESSION_WAIT)["sessionId"]
            return
        except Exception:  # noqa: BLE001 - the driver may refuse while the last attempt's program winds down
            if time.monotonic() > end:
                raise
            time.sleep(2)


def backfill_done(db_file):
    try:
        c = sqlite3.connect(f"file:{db_file}?mode=ro", uri=True, timeout=5)
        try:
            row = c.execute("SELECT value FROM op_log_meta WHERE key = 'backfill_complete'").fetchone()
            return bool(row and row[0] == "true")
        finally:
            c.close()
    except sqlite3.Error:
        return False


def picker():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^choose export folder$"],
                       capture_output=True, text=True, timeout=10)
    return r.stdout.split()[:1]


def export_once(wd, origin, folder):
    """Seconds from the picker's "Open" until the panel reports the export into `folder`."""
    se.click_button(wd, origin, "export")
    wid = dc.wait_until(picker, 30)
    if not wid:
        raise RuntimeError("the folder picker did not show")
    subprocess.run(["xdotool", "windowfocus", "--sync", wid[0]], timeout=10, check=False)
    # (as in the desktop check: home folder, the location typed over, the completion's "/" dropped)
    for k in (["key", "alt+Home"], ["key", "ctrl+l"], ["key", "ctrl+a"],
              ["type", "--delay", "5", os.path.relpath(folder, os.environ["HOME"])], ["key", "Delete"]):
        time.sleep(0.6)
        subprocess.run(["xdotool", *k], timeout=20, check=False)
    time.sleep(0.6)
    t0 = time.monotonic()
    subprocess.run(["xdotool", "key", "alt+o"], timeout=20, check=False)
    if not dc.wait_until(lambda: not picker(), 3, 0.02):
        subprocess.run(["xdotool", "windowfocus", "--sync", wid[0]], timeout=10, check=False)
        subprocess.run(["xdotool", "key", "alt+o"], timeout=20, check=False)
    done = dc.wait_until(lambda: (lambda t: t if t.startswith("exported") or t.startswith("export failed") else None)(
        se.export_line(wd)), EXPORT_WAIT, 0.05)
    took = time.monotonic() - t0
    want = f"exported {PAGES + 1} pages across 50 trails"  # with today's page, made at the launch
    if done != want:
        raise RuntimeError(f"the panel reported {done!r}, not {want!r}")
    return took


STEPS = """
const m = performance.getEntriesByType('measure').filter((e) => e.name.startsWith('trail export: '));
performance.clearMeasures();
arguments[0](m.map((e) => [e.name.slice('trail export: '.length), e.duration]));
"""


def steps_of(wd):
    """The export's own steps of the last round, in milliseconds, as the page measured them."""
    out = {}
    for name, ms in wd.run(STEPS) or []:
        out[name] = out.get(name, 0) + ms
    return out


def files_of(folder):
    """(relative path, bytes) of every Markdown file, and the names in images/."""
    md, images = [], []
    for d, _, names in os.walk(folder):
        for n in names:
            rel = os.path.relpath(os.path.join(d, n), folder)
            if rel.startswith("images" + os.sep):
                images.append(n)
            else:
                with open(os.path.join(d, n), "rb") as f:
                    md.append((rel, f.read()))
    return md, images


def blob_sources(data_dir, names):
    """The data folder's file of each exported image (named by its blob's hash)."""
    by_hash = {}
    for d, _, files in os.walk(data_dir):
        for n in files:
            by_hash.setdefault(n.split(".")[0], os.path.join(d, n))
    out = []
    for n in names:
        src = by_hash.get(n.split(".")[0])
        if not src:
            raise RuntimeError(f"no file in the data folder for {n}")
        out.append((n, src))
    return out


def plain_once(md, images, folder, sync=False):
    """Seconds a plain script takes to write the same Markdown bytes and copy the same images
    (with `sync`, each Markdown file flushed to the disk before the next)."""
    t0 = time.monotonic()
    os.makedirs(os.path.join(folder, "images"))
    made = set()
    for rel, data in md:
        parent = os.path.dirname(rel)
        if parent and parent not in made:
            os.makedirs(os.path.join(folder, parent), exist_ok=True)
            made.add(parent)
        with open(os.path.join(folder, rel), "wb") as f:
            f.write(data)
            if sync:
                f.flush()
                os.fsync(f.fileno())
    for name, src in images:
        shutil.copyfile(src, os.path.join(folder, "images", name))
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--fixture", required=True)
    # (For comparing the bytes two builds write: the first round's export is kept there.)
    ap.add_argument("--keep", default=os.environ.get("VELBRIN_BENCH_EXPORT_KEEP"))
    opts = ap.parse_args()
    binary = os.path.realpath(opts.binary)
    tmp = tempfile.mkdtemp(prefix="velbrin-bench-export-")
    dc.private_environment(tmp)
    os.environ["FLATPAK_ID"] = "app.velbrin.Velbrin"  # no credential store: nothing of the machine's keyring
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "app.velbrin.Velbrin")
    db_file = os.path.join(data_dir, "lodrane.db")
    driver = None
    wd = None
    try:
        made = subprocess.run([opts.fixture, data_dir], check=True, capture_output=True, text=True).stdout.strip()
        print(f"trail folder export: fixture {made}", flush=True)
        driver, wd = dc.start_driver(tmp)
        if dc.wait_until(lambda: wd.req("GET", "/status", timeout=2), 15) is None:
            raise RuntimeError("webdriver did not start")
        start_session(wd, binary)
        if not dc.wait_until(lambda: wd.run(TODAY_SHOWN), 120, 0.1):
            raise RuntimeError("today's page never showed")
        if not dc.wait_until(lambda: backfill_done(db_file), 600, 0.5):
            raise RuntimeError("the op-log backfill did not finish")
        origin = wk.window_origin()
        dc.focus_pointer_root()
        wk.click(wd, origin, "button.gear")
        if not dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector('[role=dialog]'))"), 10):
            raise RuntimeError("the settings did not open")
        se.click_button(wd, origin, "data")
        dc.wait_until(lambda: "export to folder" in wd.run("arguments[0](document.querySelector('[role=dialog]').textContent)"), 10)

        ours, plain, steps = [], [], []
        sources = None
        for r in range(ROUNDS):
            out = os.path.join(tmp, f"export-{r}")
            os.makedirs(out)
            ours.append(export_once(wd, origin, out))
            steps.append(steps_of(wd))
            print(f"trail folder export: round {r + 1}: " + ", ".join(f"{n} {ms:.0f} ms" for n, ms in steps[-1].items())
                  + f"; {ours[-1] * 1000:.0f} ms from the picker's \"Open\"", flush=True)
            md, names = files_of(out)
            if len(names) != IMAGES:
                raise RuntimeError(f"the export holds {len(names)} images, not {IMAGES}")
            if sources is None:
                sources = blob_sources(data_dir, names)
            bare = os.path.join(tmp, f"plain-{r}")
            plain.append(plain_once(md, sources, bare))
            shutil.rmtree(bare, ignore_errors=True)
            if r == 0:
                # Where the program's time goes: the same script flushing each file as it is written.
                synced = plain_once(md, sources, bare, sync=True)
                shutil.rmtree(bare, ignore_errors=True)
                if opts.keep:
                    shutil.rmtree(opts.keep, ignore_errors=True)
                    shutil.copytree(out, opts.keep)
            shutil.rmtree(out, ignore_errors=True)
        size = sum(len(b) for _, b in md) / 1e6
        names = ("read", "files", "images", "finish")
        if not all(n in st for st in steps for n in names):
            raise RuntimeError(f"the page did not measure every step of the export: {steps}")
        # The export from the folder picker's answer: the page's steps run from the moment the
        # picker answered until the export's last flush. What the picker itself takes to close
        # (and the panel to show the report) is printed beside it, outside the figure.
        answered = [sum(st[n] for n in names) / 1000 for st in steps]
        o, b = statistics.median(answered), statistics.median(plain)
        print(f"trail folder export: {len(md)} Markdown files ({size:.1f} MB) and {IMAGES} images; "
              f"the program from the folder picker's answer {o * 1000:.0f} ms (rounds {', '.join(f'{x * 1000:.0f}' for x in answered)}), "
              f"a plain script {b * 1000:.0f} ms (rounds {', '.join(f'{x * 1000:.0f}' for x in plain)})", flush=True)
        parts = ", ".join(f"{n} {statistics.median(st[n] for st in steps):.0f} ms" for n in names)
        rest = statistics.median(t - a for t, a in zip(ours, answered)) * 1000
        print(f"trail folder export: the program's steps (medians): {parts}; from the picker's \"Open\" to its answer "
              f"and from the export's end to the panel's report {rest:.0f} ms (rounds "
              f"{', '.join(f'{x * 1000:.0f}' for x in ours)} from the \"Open\")", flush=True)
        print(f"trail folder export: the plain script flushing each Markdown file to the disk (one round) {synced * 1000:.0f} ms",
              flush=True)
        ratio = o / b
        print(f"figure: trail folder export of {PAGES:,} pages with {IMAGES} images, ratio to a plain script = {ratio:.3g} "
              f"(target <= {TARGET:g}) {'met' if ratio <= TARGET else 'missed'}", flush=True)
        return 0
    finally:
        if wd:
            wd.stop()
        if driver:
            dc.stop_tree(driver)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
