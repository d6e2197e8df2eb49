#!/usr/bin/env python3
"""The memory view of the real velbrin finds a word written on a page and opens that page.

Run inside `xvfb-run -a dbus-run-session -- python3 memory_find.py --binary PATH`. The program runs
on an empty data folder with the embedded front end; keys and clicks come from xdotool.

- a word is typed on today's page with real keys, and an older page holding the same word is
  written through the native commands;
- the memory view's search finds both pages, the older one from its stored text;
- a click on the older page's card opens its preview with its writing, and "open in editor →"
  shows that page in the page view.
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


def main():
    with wk.session("velbrin-memory-") as s:
        wd, origin, db_file = s.wd, s.origin, s.db_file
        today = wd.run(wk.PAGE_ID)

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
        wk.xdo("type", "--delay", "40", f"{WORD} in the morning")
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
