#!/usr/bin/env python3
"""What a person sees of sync against what the engine does, with two real programs on one relay.

Run inside `xvfb-run -a -s "-screen 0 3200x1200x24" dbus-run-session -- python3 bench.py --binary
PATH --relay PATH`. Two velbrin programs pair by words through a velbrin_relay on 127.0.0.1 (the
steps of the two-window desktop check), and then, alternately, 20 times each:

- front end: a word typed on B's page with real keys; from the moment B's database file holds it
  (B's save) until A's page shows it;
- engine: a word written on another page of B through the save command, with no editor on that
  page in either program; from the moment the command answers (B's save) until A's database file
  holds it.

Both go through the same relay and the same sync workers in the same run. Prints the median and
p95 of each and their ratios as `figure:` lines (target <= 1.5).
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "backend", "tests", "desktop"))
import desktop_checks as dc  # noqa: E402
import sync_two_windows as two  # noqa: E402
import writing_kept as wk  # noqa: E402

EDITS = 20
BOUND = 60.0


def stored(db_file, page_id, word):
    try:
        return word in wk.stored_text(db_file, page_id)
    except sqlite3.Error:
        return False


def until(fn, step=0.02):
    """Seconds until fn() holds (polled every `step`), or None past the bound."""
    start = time.monotonic()
    while time.monotonic() - start < BOUND:
        if fn():
            return time.monotonic()
        time.sleep(step)
    return None


def p95(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(0.95 * (len(xs) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--relay", required=True)
    opts = ap.parse_args()
    binary = os.path.realpath(opts.binary)
    tmp = tempfile.mkdtemp(prefix="velbrin-sync-ui-")
    relay, bus, a, b = None, None, None, None
    ui, engine = [], []
    try:
        relay, relay_url = two.start_relay(opts.relay, tmp)
        bus, bus_address = two.start_bus()
        a = two.Device("a", binary, os.path.join(tmp, "a"))
        b = two.Device("b", binary, os.path.join(tmp, "b"), bus_address)
        b.move_to(1600)
        dc.focus_pointer_root()
        two.pair_by_words(a, b, relay_url, lambda step: None)
        if dc.FAILURES:
            raise RuntimeError("pairing failed: " + ", ".join(dc.FAILURES))
        shown = b.run(wk.PAGE_ID)

        # The engine's page: made on B through the commands, never opened in an editor.
        made = dc.invoke(b.wd, "create_new_page", {"date": "2024-05-04"}).get("value") or {}
        other = (made.get("page") or {}).get("id", "")
        if not other:
            raise RuntimeError(f"no page for the engine's edits: {made}")
        words = []

        if not wk.click_into_editor(b.wd, b.origin):
            raise RuntimeError("b's editor takes no focus")
        for i in range(EDITS):
            # Front end: real keys on B, A's page shows the word.
            word = f"qz{i}ui"
            wk.xdo("key", "ctrl+End")
            wk.xdo("type", "--delay", "20", f" {word}")
            saved = until(lambda: stored(b.db_file, shown, word))
            seen = until(lambda: word in a.run(two.EDITOR_TEXT), 0.05)
            if saved is None or seen is None:
                where = "b never saved it" if saved is None else (
                    "a's file holds it, a's page does not show it" if stored(a.db_file, shown, word) else "a's file never held it")
                raise RuntimeError(f"edit {i + 1}: {word}: {where}")
            ui.append(seen - saved)

            # Engine: the save command on B's other page, A's file holds the word.
            word = f"qz{i}en"
            words.append(word)
            doc = {"type": "doc", "content": [{"type": "paragraph", "content": [{"type": "text", "text": " ".join(words)}]}]}
            r = dc.invoke(b.wd, "save_page_content", {"pageId": other, "contentJson": json.dumps(doc), "yjsState": None})
            saved = time.monotonic()
            if r.get("ok") is not True:
                raise RuntimeError(f"edit {i}: the save command failed: {r}")
            seen = until(lambda: stored(a.db_file, other, word))
            if seen is None:
                raise RuntimeError(f"edit {i}: a's file never held {word}")
            engine.append(seen - saved)
            print(f"edit {i + 1:2d}: page shown {ui[-1] * 1000:7.0f} ms, engine {engine[-1] * 1000:7.0f} ms", flush=True)
    finally:
        two.stop_all((a, b), (bus, relay))
        shutil.rmtree(tmp, ignore_errors=True)

    um, em = statistics.median(ui), statistics.median(engine)
    up, ep = p95(ui), p95(engine)
    print(f"sync_ui: B's save to A's page, {EDITS} edits: median {um * 1000:.0f} ms, p95 {up * 1000:.0f} ms")
    print(f"sync_ui: engine, B's save to A's file, {EDITS} edits: median {em * 1000:.0f} ms, p95 {ep * 1000:.0f} ms")
    for name, r in (("median", um / em), ("p95", up / ep)):
        print(f"figure: sync_ui {name} ratio, page shown vs engine = {r:.2f} (target <= 1.5) {'met' if r <= 1.5 else 'missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
