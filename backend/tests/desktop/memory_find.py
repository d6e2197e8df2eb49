#!/usr/bin/env python3
"""The memory view of the real velbrin finds a word written on a page and opens that page.

Run inside `xvfb-run -a dbus-run-session -- python3 memory_find.py --binary PATH`. The program runs
on an empty data folder with the embedded front end; keys and clicks come from xdotool.

- a word is typed on today's page with real keys, and an older page holding the same word is
  written through the native commands;
- the memory view's search finds both pages, the older one from its stored text;
- a click on the older page's card opens its preview with its writing, and "open in editor →"
  shows that page in the page view.

First, the keys between the spaces, all real X key events, with no uncaught error in the page:
- with today's first of two pages on screen and the caret in its text, ctrl+Up opens memory with
  the search field taking the next keys, and ctrl+Down (and Escape) goes back to that first page,
  the next keys landing where the caret was;
- ctrl+k and Escape leave the keys in the editor, where the caret was.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

WORD = "quartzite"
CARDS = "arguments[0]([...document.querySelectorAll('.memory-view .thread-card')].map((c) => c.dataset.pageId))"
PREVIEW = "arguments[0]((document.querySelector('.pp-panel') || {}).innerText || '')"


ERRORS = "arguments[0](window.__uncaught || [])"
SEARCH_FOCUSED = "arguments[0](!!document.activeElement && document.activeElement.classList.contains('mem-search'))"
SEARCH_TEXT = "arguments[0]((document.querySelector('.mem-search') || {}).value || '')"
IN_PAGE = "arguments[0](!!document.querySelector('.page-view .tiptap-editor[contenteditable=\"true\"]'))"


def keys_between_spaces(wd, origin, db_file):
    """The focus follows the keys from the page into memory and back, and out of the palette."""
    wd.run("window.__uncaught = []; window.addEventListener('error', (e) => window.__uncaught.push(String(e.message)));"
           "arguments[0](true)")
    first = wd.run(wk.PAGE_ID)
    made = dc.invoke(wd, "create_new_page", {"date": wd.run("const d = new Date(); arguments[0]("
                                                             "`${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-"
                                                             "${String(d.getDate()).padStart(2, '0')}`)")})
    second = ((made.get("value") or {}).get("page") or {}).get("id", "")
    dc.check("a second page of today is made", bool(second) and second != first, str(made))
    dc.check("a click puts the focus into the editor", wk.click_into_editor(wd, origin))
    wk.xdo("key", "End")
    wk.xdo("type", "--delay", "40", "one two")
    wk.xdo("key", "ctrl+Left")
    wk.xdo("type", "--delay", "40", "and ")
    dc.check("the first page is written", bool(dc.wait_until(lambda: "one and two" in wk.stored_text(db_file, first), 15)))
    for back in ("ctrl+Down", "Escape"):
        wk.xdo("key", "ctrl+Up")
        dc.check("ctrl+Up opens memory with its search field focused", bool(dc.wait_until(lambda: wd.run(SEARCH_FOCUSED), 15)))
        wk.xdo("type", "--delay", "40", "two")
        dc.check("the keys go into the search field", bool(dc.wait_until(lambda: wd.run(SEARCH_TEXT) == "two", 5)), wd.run(SEARCH_TEXT))
        wk.xdo("key", back)
        dc.check(f"{back} goes back to the page that was left", bool(dc.wait_until(lambda: wd.run(IN_PAGE) and wd.run(wk.PAGE_ID) == first, 15)),
                 wd.run(wk.PAGE_ID))
        dc.check(f"after {back} the focus is in the editor", bool(dc.wait_until(lambda: wd.run(wk.EDITOR_FOCUSED), 10)))
        wk.xdo("type", "--delay", "40", "x")
    dc.check("the keys after each return land where the caret was",
             bool(dc.wait_until(lambda: "one and xxtwo" in wk.stored_text(db_file, first), 15)), wk.stored_text(db_file, first))
    wk.xdo("key", "ctrl+k")
    dc.check("ctrl+k opens the palette", bool(dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector('.palette-input'))"), 10)))
    wk.xdo("key", "Escape")
    dc.check("after Escape the focus is back in the editor", bool(dc.wait_until(lambda: wd.run(wk.EDITOR_FOCUSED), 10)))
    wk.xdo("type", "--delay", "40", "y")
    dc.check("and the keys land where the caret was",
             bool(dc.wait_until(lambda: "one and xxytwo" in wk.stored_text(db_file, first), 15)), wk.stored_text(db_file, first))
    dc.check("no uncaught error in the page", wd.run(ERRORS) == [], str(wd.run(ERRORS)))


def main():
    with wk.session("velbrin-memory-") as s:
        wd, origin, db_file = s.wd, s.origin, s.db_file
        today = wd.run(wk.PAGE_ID)
        keys_between_spaces(wd, origin, db_file)

        # An older page, written through the commands the program itself uses.
        made = dc.invoke(wd, "create_new_page", {"date": "2024-05-04"}).get("value") or {}
        old = (made.get("page") or {}).get("id", "")
        doc = {"type": "doc", "content": [{"type": "paragraph", "content": [{"type": "text", "text": f"the {WORD} ledger came back"}]}]}
        saved = dc.invoke(wd, "save_page_content", {"pageId": old, "contentJson": json.dumps(doc), "yjsState": None})
        dc.invoke(wd, "update_what_matters_now", {"pageId": old, "text": "an older page"})
        dc.check("an older page is written", bool(old) and saved.get("ok") is True, str(saved))

        # Today's page, typed with real keys and saved.
        dc.check("a click puts the focus into the editor", wk.click_into_editor(wd, origin))
        wk.xdo("key", "End")
        wk.xdo("type", "--delay", "40", f" {WORD} in the morning")
        dc.check("today's writing is saved", bool(dc.wait_until(lambda: WORD in wk.stored_text(db_file, today), 15)))

        wk.click(wd, origin, ".open-memory")
        dc.check("the memory view opens", bool(dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector('.mem-search'))"), 15)))
        # the pages tab, where results are cards
        wk.click(wd, origin, ".mem-toolbar .seg-btn", 0)
        wk.click(wd, origin, ".mem-search")
        wk.xdo("type", "--delay", "40", WORD)
        found = dc.wait_until(lambda: sorted(wd.run(CARDS)) == sorted([today, old]), 15)
        dc.check("the search finds both pages with the word", bool(found), str(wd.run(CARDS)))

        wk.click(wd, origin, f".thread-card[data-page-id=\"{old}\"] .card")
        shown = dc.wait_until(lambda: "ledger came back" in wd.run(PREVIEW), 10)
        dc.check("the result opens the older page's preview", bool(shown), wd.run(PREVIEW))
        wk.click(wd, origin, ".pp-continue")
        opened = dc.wait_until(lambda: wd.run(wk.PAGE_ID) == old and any("ledger came back" in p for p in wd.run(wk.PARAGRAPHS)), 15)
        dc.check("open in editor shows that page", bool(opened), str(wd.run(wk.PARAGRAPHS)))
    return dc.outcome("the memory view finds and opens a page")


if __name__ == "__main__":
    sys.exit(main())
