#!/usr/bin/env python3
"""A range selected in the editor while it does not have the focus, in the real velbrin.

Run inside `xvfb-run -a dbus-run-session -- python3 editor_selection.py --binary PATH`. The program
runs on an empty data folder with the embedded front end, driven by WebKitWebDriver (the engine
users run); keys and clicks are real X input from xdotool.

The words are typed into today's page with real keys. Then, for each way in the table, a real
click moves the focus out of the editor (onto the what-matters line, or onto the page's plain
text where nothing takes the focus), a range over one word is set on the page by script, the
focus comes back into the editor (a real Tab from the line, or a focus() call), and a real key is
typed: the paragraph read back from the page has exactly that word replaced. Real keys put the
word back before the next way.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

TEXT = "keep this word here"
WORD = (10, 14)  # offsets of "word" in TEXT

FIRST_PARAGRAPH = "const p = document.querySelector('.tiptap-editor p'); arguments[0](p ? p.textContent : null)"
ACTIVE = ("const a = document.activeElement;"
          "arguments[0](!a ? 'none' : a.closest('.tiptap-editor') ? 'editor' : a.matches('input.what-matters') ? 'what-matters'"
          " : a === document.body ? 'body' : a.tagName.toLowerCase() + '.' + a.className)")

# Sets the page's selection over [from, to) of the first paragraph's text, with no focus call.
PAGE_RANGE = """
const [from, to] = %s;
const text = document.querySelector('.tiptap-editor p').firstChild;
const range = document.createRange();
range.setStart(text, from);
range.setEnd(text, to);
const sel = getSelection();
sel.removeAllRanges();
sel.addRange(range);
arguments[0](String(sel));
"""

FOCUS_EDITOR = "document.querySelector('.tiptap-editor').focus(); arguments[0](true)"


def away_to_line(wd, origin):
    wk.click(wd, origin, "input.what-matters")
    return dc.wait_until(lambda: wd.run(ACTIVE) == "what-matters", 5)


def away_to_nowhere(wd, origin):
    # the page's date line is plain text: a click there takes the focus from the editor and gives
    # it to nothing
    wk.click(wd, origin, ".page-head")
    return dc.wait_until(lambda: wd.run(ACTIVE) in ("body", "none"), 5)


def back_by_tab(wd):
    wk.xdo("key", "Tab")


def back_by_focus_call(wd):
    wd.run(FOCUS_EDITOR)


# [name, how the focus leaves the editor (a real click), how it comes back]
WAYS = [
    ("a click on the what-matters line, then a real Tab", away_to_line, back_by_tab),
    ("a click on the what-matters line, then focus()", away_to_line, back_by_focus_call),
    ("a click on the page's plain text, then focus()", away_to_nowhere, back_by_focus_call),
]


def main():
    with wk.session("velbrin-editor-selection-") as s:
        wd, origin = s.wd, s.origin
        dc.check("a click puts the focus into the editor", wk.click_into_editor(wd, origin))
        wk.xdo("key", "ctrl+End")
        wk.xdo("type", "--delay", "40", TEXT)
        dc.check("the words are typed", bool(dc.wait_until(lambda: wd.run(FIRST_PARAGRAPH) == TEXT, 10)),
                 str(wd.run(FIRST_PARAGRAPH)))

        for name, away, back in WAYS:
            if not dc.wait_until(lambda: wd.run(FIRST_PARAGRAPH) == TEXT, 10):
                dc.check(f"{name}: the paragraph was put back first", False, str(wd.run(FIRST_PARAGRAPH)))
                continue
            left = away(wd, origin)
            dc.check(f"{name}: the click takes the focus from the editor", bool(left), wd.run(ACTIVE))
            picked = wd.run(PAGE_RANGE % json.dumps(list(WORD)))
            dc.check(f"{name}: the range holds the word", picked == "word", str(picked))
            back(wd)
            focused = dc.wait_until(lambda: wd.run(ACTIVE) == "editor", 5)
            dc.check(f"{name}: the editor has the focus", bool(focused), wd.run(ACTIVE))
            wk.xdo("key", "W")
            got = dc.wait_until(lambda: (lambda t: t if t != TEXT else None)(wd.run(FIRST_PARAGRAPH)), 5)
            dc.check(f"{name}: the key replaces exactly the selected word", got == "keep this W here", str(got))
            # back to the words for the next way: the caret is after "W"
            wk.xdo("key", "BackSpace")
            wk.xdo("type", "--delay", "40", "word")
    return dc.outcome("a selection made before the focus is kept in the real program")


if __name__ == "__main__":
    sys.exit(main())
