#!/usr/bin/env python3
"""The search index's rebuild in the real velbrin: its progress in the footer, a window that
answers meanwhile, and a complete index after.

Run inside `xvfb-run -a dbus-run-session -- python3 background_work.py --binary PATH --cli PATH`.
The data folder is seeded by velbrin_cli with enough pages that the rebuild takes seconds; the
file has no rebuild marker, so the launch rebuilds the index as after a change of its rules. The
last page's index row is emptied first, so only a rebuild that reaches the end finds its word.

- the footer's line shows the rebuild with per cents that advance, faster than the view's own
  five-second reads (the program's reports reach the page);
- meanwhile script round trips stay short, real keys land in the editor and its save reaches the file;
- the line goes empty at the end, the marker is written and the search finds the last page.
"""
import argparse
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

# Enough that the rebuild outlasts the window's start on a fast, idle machine: with 4,000 pages an
# 8-core machine had it done before the footer showed (seen first at 49-72%, once not at all).
PAGES = 8000
WORD = "ptarmigan"
TYPED = "heronry"
# Longest script round trip allowed while the rebuild runs (a loaded machine, a debug build).
ROUND_TRIP_S = 3.0
LINE = "arguments[0]((document.querySelector('.background-work') || {}).textContent)"
PERCENT = re.compile(r"rebuilding the search index… (\d+)%")


def seed_file(path):
    """PAGES pages of a few paragraphs over as many days, the last one holding WORD."""
    syl = ["ka", "lo", "mi", "ren", "sa", "tu", "vel", "bri", "no", "dar", "el", "qui", "ost", "pa", "zen", "ur"]
    words = ["".join(syl[(i * 7 + k * 3) % 16] for k in range(2 + i % 3)) for i in range(400)]
    day0 = time.mktime((2001, 1, 1, 12, 0, 0, 0, 0, -1))
    pages = []
    for n in range(PAGES):
        paras = [" ".join(words[(n * 31 + p * 17 + w * 13) % len(words)] for w in range(60)) for p in range(3)]
        if n == PAGES - 1:
            paras.append(f"the {WORD} came down the hill")
        date = time.strftime("%Y-%m-%d", time.localtime(day0 + n * 86400))
        pages.append([date, None, 1, None, "\n\n".join(paras)])
    with open(path, "w") as f:
        json.dump({"trails": [], "pages": pages, "pins": []}, f)
    return pages[-1][0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--cli", required=True)
    opts = ap.parse_args()
    binary = os.path.realpath(opts.binary)

    tmp = tempfile.mkdtemp(prefix="velbrin-background-")
    dc.private_environment(tmp)
    db_file = os.path.join(os.environ["XDG_DATA_HOME"], "app.velbrin.Velbrin", "lodrane.db")
    driver = wd = None
    try:
        seed = os.path.join(tmp, "seed.json")
        last_date = seed_file(seed)
        made = subprocess.run([opts.cli, "seed", "--db", db_file, "--from", seed], capture_output=True, text=True, timeout=300)
        dc.check("velbrin_cli seeds the data folder", made.returncode == 0, made.stderr[-300:])
        con = sqlite3.connect(db_file)
        with con:
            last = con.execute("SELECT id FROM pages WHERE date = ?", (last_date,)).fetchone()[0]
            con.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_complete', 'true')")
            con.execute("UPDATE pages_fts SET content = '' WHERE page_id = ?", (last,))
            marker = con.execute("SELECT COUNT(*) FROM settings WHERE key = 'fts_reindex_v2_block_titles'").fetchone()[0]
            stale = con.execute("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH ?", (WORD,)).fetchone()[0]
        con.close()
        dc.check("the file asks for a rebuild and its index misses the last page", marker == 0 and stale == 0)

        driver, wd = dc.start_driver(tmp)
        dc.check("webdriver is up", dc.wait_until(lambda: wd.req("GET", "/status", timeout=2), 15) is not None)
        wd.start(binary)
        dc.check("the app's page loads", bool(dc.wait_for_page(wd, "velbrin://app/", 30)))
        dc.check("the footer's progress line is there", dc.wait_until(lambda: wd.run(LINE) is not None, 30) is not None)
        origin = wk.window_origin()
        dc.focus_pointer_root()

        # Polled until the line is empty again after a run was shown; every poll is a round trip.
        percents, changed, slowest, typed_at, typed_seen, ended = [], [], 0.0, None, False, False
        today = None
        end = time.monotonic() + 120
        while time.monotonic() < end:
            t0 = time.monotonic()
            text = wd.run(LINE)
            slowest = max(slowest, time.monotonic() - t0)
            m = PERCENT.search(text or "")
            if m:
                if not percents or int(m.group(1)) != percents[-1]:
                    percents.append(int(m.group(1)))
                    changed.append(time.monotonic())
            elif percents and text == "":
                ended = True
                break
            if m and typed_at is None and origin and wd.run(wk.PAGE_ID):
                # Real keys while the rebuild runs.
                today = wd.run(wk.PAGE_ID)
                if wk.click_into_editor(wd, origin):
                    wk.xdo("key", "ctrl+End")
                    wk.xdo("type", "--delay", "30", TYPED)
                    typed_at = percents[-1]
            if m and typed_at is not None and not typed_seen:
                typed_seen = TYPED in (wd.run("arguments[0](document.querySelector('.tiptap-editor').innerText)") or "")
            time.sleep(0.05)

        dc.check("the line shows the rebuild with advancing per cents",
                 len(percents) >= 3 and percents == sorted(percents) and any(0 < p < 100 for p in percents), str(percents))
        # The view also reads the figures every five seconds: changes closer together than that
        # came from the program's reports.
        quick = sum(1 for a, b in zip(changed, changed[1:]) if b - a < 2.0)
        dc.check("the program's reports reach the page (changes within two seconds)", quick >= 3, str(quick))
        dc.check(f"script round trips answer within {ROUND_TRIP_S} s during the rebuild", slowest < ROUND_TRIP_S, f"{slowest:.2f} s")
        dc.check("real keys reach the editor while the rebuild runs", typed_at is not None and typed_seen, str(typed_at))
        dc.check("the line goes empty when the rebuild ends", ended, str(wd.run(LINE)))
        saved = today and dc.wait_until(dc.safe(lambda: TYPED in wk.stored_text(db_file, today)), 15)
        dc.check("the typed word is saved to the file", bool(saved))
        status = dc.invoke(wd, "search_reindex_progress").get("value") or {}
        dc.check("the rebuild reports done with every page", status.get("running") is False and
                 status.get("done") == status.get("total") and status.get("total", 0) >= PAGES, str(status))
        marker = dc.wait_until(dc.safe(lambda: dc.rows(db_file, "SELECT value FROM settings WHERE key = 'fts_reindex_v2_block_titles'")), 10)
        dc.check("the rebuild marker is written", marker == [("done",)], str(marker))
        hits = (dc.invoke(wd, "search_pages", {"query": WORD}).get("value")) or []
        ids = [h.get("id") for h in hits]
        dc.check("the search finds the last page", ids == [last], json.dumps(hits)[:300])
    finally:
        if wd:
            wd.stop()
        if driver:
            dc.stop_tree(driver)
        dc.clean_up(tmp)
    return dc.outcome("the rebuild shows its progress, leaves the window answering and completes the index")


if __name__ == "__main__":
    sys.exit(main())
