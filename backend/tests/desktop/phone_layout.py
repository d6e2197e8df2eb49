#!/usr/bin/env python3
"""The real velbrin in a phone-sized window: write, pin and search memory.

Run inside `xvfb-run -a dbus-run-session -- python3 phone_layout.py --binary PATH`. The program
runs on an empty data folder with the embedded front end, driven by WebKitWebDriver; keys and
clicks are real X input from xdotool. The window is made 390 × 844 and `try_new_shell` is "true".

Xvfb offers no touch device, so the webview's main pointer is fine ("(pointer: coarse)" is false)
and the layout rule picks the desktop page view in its phone-sized form; the check holds the
program to that, then goes through the flows in it:

- words typed with real keys reach the page's row in the database file;
- writing whose save fails (another process holds the file's write lock) is on the page after
  going to memory and back, and the next save carries it: nothing older is saved over it;
- the quick pin key pins the paragraph: the pin's row and the block carry the same id;
- memory, opened by its key, finds the page by a typed word.
"""
import json
import os
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

PROBE = ("arguments[0]({w: innerWidth, coarse: matchMedia('(pointer: coarse)').matches,"
         " phone: matchMedia('(max-width: 480px)').matches, shell: !!document.querySelector('.shell-app'),"
         " page: !!document.querySelector('.page-view .tiptap-editor[contenteditable=\"true\"]')})")
TOAST = "arguments[0]((document.querySelector('.editor-toast') || {}).textContent || '')"
CARDS = "arguments[0]([...document.querySelectorAll('.memory-view .thread-card')].map((c) => c.dataset.pageId))"
WORD = "lighthousekeeper"
EDITOR_TEXT = "arguments[0]((document.querySelector('.page-view .tiptap-editor') || {}).textContent || '')"
SAVE_ALERT = "arguments[0](!!document.querySelector('.page-view .save-alert'))"


def reload_app(wd):
    wd.run("location.reload(); arguments[0](true)")
    dc.wait_for_page(wd, "velbrin://app/", 30)
    dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector('#app main.app-shell'))"), 30)


def main():
    with wk.session("velbrin-phone-") as s:
        wd, db_file = s.wd, s.db_file
        wid = dc.wait_until(dc.window_id, 15)
        subprocess.run(["xdotool", "windowsize", "--sync", wid, "390", "844"], check=False, timeout=20)
        dc.invoke(wd, "set_setting", {"key": "try_new_shell", "value": "true"})
        reload_app(wd)
        probe = dc.wait_until(lambda: (lambda p: p if p and p["w"] <= 400 and (p["shell"] or p["page"]) else None)(wd.run(PROBE)), 30)
        dc.check("the window is 390 px wide and counts as a phone", bool(probe) and probe["phone"], json.dumps(probe))
        dc.check("a fine pointer keeps the desktop page view, in its phone-sized form",
                 bool(probe) and not probe["coarse"] and probe["page"] and not probe["shell"], json.dumps(probe))
        origin = wk.window_origin()
        dc.focus_pointer_root()
        page_id = wd.run(wk.PAGE_ID)

        # writing reaches the file
        dc.check("a click puts the focus into the editor", wk.click_into_editor(wd, origin))
        wk.xdo("key", "End")
        wk.xdo("type", "--delay", "40", f"the {WORD} writes")
        saved = dc.wait_until(lambda: f"the {WORD} writes" in wk.stored_text(db_file, page_id), 15)
        dc.check("the typed words are in the database file", bool(saved), wk.stored_text(db_file, page_id))

        # writing whose save fails is shown after memory and back, and saved with what follows it
        lock = sqlite3.connect(db_file, timeout=0, isolation_level=None)
        try:
            lock.execute("BEGIN IMMEDIATE")
            wk.xdo("key", "End")
            wk.xdo("type", "--delay", "40", " past the rocks")
            # every key has reached the page before it is left (they arrive one at a time)
            dc.check("every typed key reached the page", bool(dc.wait_until(lambda: "past the rocks" in wd.run(EDITOR_TEXT), 10)), wd.run(EDITOR_TEXT))
            dc.check("the save fails while the file is locked", bool(dc.wait_until(lambda: wd.run(SAVE_ALERT), 15)))
            wk.xdo("key", "ctrl+Up")
            dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector('.mem-search'))"), 15)
            # the key goes back from memory's search field
            wk.click(wd, origin, ".mem-search")
            wk.xdo("key", "ctrl+Down")
            shown = dc.wait_until(lambda: "past the rocks" in wd.run(EDITOR_TEXT), 15)
            dc.check("the writing waiting for its retry is on the page after memory", bool(shown), wd.run(EDITOR_TEXT))
        finally:
            lock.rollback()
            lock.close()
        dc.check("a click puts the focus into the editor again", wk.click_into_editor(wd, origin))
        wk.xdo("key", "End")
        wk.xdo("type", "--delay", "40", " at dusk")
        want = f"the {WORD} writes past the rocks at dusk"
        kept = dc.wait_until(lambda: want in wk.stored_text(db_file, page_id), 20)
        dc.check("the file holds every word, none saved over", bool(kept), f"file: {wk.stored_text(db_file, page_id)!r}; page: {wd.run(EDITOR_TEXT)!r}")

        # a pin made with the quick pin key is the block's pin in the file
        wk.xdo("key", "ctrl+p")
        dc.check("the quick pin key pins the paragraph", bool(dc.wait_until(lambda: wd.run(TOAST).startswith("pinned"), 10)), wd.run(TOAST))

        def pinned():
            pins = dc.rows(db_file, "SELECT id FROM shared_objects WHERE source_page_id = ?", (page_id,))
            content = dc.rows(db_file, "SELECT content_json FROM pages WHERE id = ?", (page_id,))
            ids = dc.pin_ids_in(content[0][0]) if content else []
            return pins and ids and pins[0][0] in ids
        dc.check("the pin's row and the page's block carry the same id", bool(dc.wait_until(pinned, 15)))

        # memory finds the page by a typed word
        wk.xdo("key", "ctrl+Up")
        dc.check("memory opens by its key", bool(dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector('.mem-search'))"), 15)))
        wk.click(wd, origin, ".mem-search")
        wk.xdo("type", "--delay", "40", WORD)
        # the page list (memory opens on the trail map)
        wk.click(wd, origin, ".memory-view .seg-btn", 0)
        found = dc.wait_until(lambda: page_id in (wd.run(CARDS) or []), 15)
        dc.check("memory's search finds the page", bool(found), str(wd.run(CARDS)))


    return dc.outcome("the program works in a phone-sized window")


if __name__ == "__main__":
    sys.exit(main())
