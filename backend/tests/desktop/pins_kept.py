#!/usr/bin/env python3
"""A pin made and edited in the real velbrin is kept where the screen says it is.

Run inside `xvfb-run -a dbus-run-session -- python3 pins_kept.py --binary PATH`. Real X keys and
clicks (xdotool) on the program with the embedded front end and an empty data folder:

- the quick pin key pins the paragraph under the caret: the pin's row and the page's block carry
  the same id in the database file;
- on another page the pins panel lists it; editing it there writes the source page and the
  pin's row (the page is not on screen);
- after × and a new start the panel shows the edited pin, and the rows agree with the screen.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

ROW_TITLES = "arguments[0]([...document.querySelectorAll('.pins-panel .pin-row .pin-title')].map((b) => b.textContent.trim()))"
ROW_SNIPPETS = "arguments[0]([...document.querySelectorAll('.pins-panel .pin-row')].map((r) => (r.querySelector('.snippet') || r.querySelector('.pin-title')).textContent.trim()))"
TOAST = "arguments[0]((document.querySelector('.editor-toast') || {}).textContent || '')"


def main():
    with wk.session("velbrin-pins-") as s:
        wd, origin, db_file, binary, driver = s.wd, s.origin, s.db_file, s.binary, s.driver
        source = wd.run(wk.PAGE_ID)

        dc.check("a click puts the focus into the editor", wk.click_into_editor(wd, origin))
        wk.xdo("key", "End")
        wk.xdo("type", "--delay", "40", "water the plants")
        dc.wait_until(lambda: wd.run(wk.PARAGRAPHS) == ["water the plants"], 10)
        wk.xdo("key", "ctrl+p")
        dc.check("the quick pin key pins the paragraph", bool(dc.wait_until(lambda: wd.run(TOAST).startswith("pinned · water the plants"), 10)), wd.run(TOAST))

        def pinned():
            pins = dc.rows(db_file, "SELECT id, content FROM shared_objects WHERE source_page_id = ?", (source,))
            page = dc.rows(db_file, "SELECT content_json FROM pages WHERE id = ?", (source,))
            return pins if pins and page and dc.pin_ids_in(page[0][0]) == [pins[0][0]] else None
        made = dc.wait_until(dc.safe(pinned), 15)
        dc.check("the pin's row and the page's block carry the same id", bool(made), str(made))
        pin_id = made[0][0] if made else ""

        # Another page: the pin is listed there, and edited from the panel.
        wk.click(wd, origin, ".rail-add")
        dc.check("a new page opens", bool(dc.wait_until(lambda: wd.run(wk.PAGE_ID) not in ("", source), 10)))
        wk.click(wd, origin, "button.pins-chip")
        listed = dc.wait_until(lambda: wd.run(ROW_TITLES) == ["water the plants"], 10)
        dc.check("the pins panel of the new page lists the pin", bool(listed), str(wd.run(ROW_TITLES)))
        wk.click(wd, origin, ".pins-panel .pin-row .pin-title")
        # (a quick pin holds its block as a document: it opens in the rich editor)
        field = ".pin-modal-editor [contenteditable=\"true\"]"
        dc.check("the pin opens in its modal", bool(dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector(%s))" % json.dumps(field)), 10)))
        wk.click(wd, origin, field)
        wk.xdo("key", "ctrl+a")
        wk.xdo("type", "--delay", "40", "water the ferns")
        dc.wait_until(lambda: wd.run("arguments[0](document.querySelector(%s).innerText.trim())" % json.dumps(field)) == "water the ferns", 10)
        wk.xdo("key", "Escape")

        def edited():
            page = dc.rows(db_file, "SELECT content_json FROM pages WHERE id = ?", (source,))
            pin = dc.rows(db_file, "SELECT content FROM shared_objects WHERE id = ?", (pin_id,))
            return (page, pin) if page and pin and "water the ferns" in (page[0][0] or "") and "water the ferns" in pin[0][0] else None
        dc.check("the edit is in the source page and in the pin's row", bool(dc.wait_until(dc.safe(edited), 15)))
        dc.check("the panel shows the edit", bool(dc.wait_until(lambda: wd.run(ROW_SNIPPETS) == ["water the ferns"], 10)), str(wd.run(ROW_SNIPPETS)))

        # A new start: the screen and the rows agree.
        pid = wk.program_pid(driver, binary)
        wk.click(wd, origin, ".tb-close")
        dc.check("× ends the program", bool(dc.wait_until(lambda: pid is None or wk.gone(pid), 20)))
        wd.stop()
        origin = wk.launch(wd, binary)
        wk.click(wd, origin, "button.pins-chip")
        dc.check("after a restart the panel shows the edited pin", bool(dc.wait_until(lambda: wd.run(ROW_SNIPPETS) == ["water the ferns"], 10)), str(wd.run(ROW_SNIPPETS)))
        stored = dc.rows(db_file, "SELECT id, content, status FROM shared_objects")
        dc.check("one pin is stored, open, holding the edit", len(stored) == 1 and stored[0][0] == pin_id and stored[0][2] == "open"
                 and "water the ferns" in stored[0][1], str(stored))
        page = dc.rows(db_file, "SELECT content_json FROM pages WHERE id = ?", (source,))
        dc.check("the source page still carries the pin once", bool(page) and dc.pin_ids_in(page[0][0]) == [pin_id])
    return dc.outcome("pins are kept")


if __name__ == "__main__":
    sys.exit(main())
