#!/usr/bin/env python3
"""The editor's "/" and "@" menus in the real velbrin, with real X keys and clicks.

Run inside `xvfb-run -a dbus-run-session -- python3 editor_tools.py --binary PATH`. The program
runs on an empty data folder with the embedded front end, driven by WebKitWebDriver (the engine
users run); keys and clicks come from xdotool.

- "/" at the start of a line opens the block menu; a click on "heading 2" turns the line into a
  heading and the words typed next are its text.
- "@" and a few letters find another page by what matters on it; Enter links it with a chip
  showing the page's label.
- The saved row of today's page in the database file holds the heading and the reference to the
  other page's id, and the backlinks table holds the link.
- The page export, answered in the real save dialog with X keys, carries what was typed in each
  of its three formats: read back with Python's zipfile, the Markdown by the reference
  CommonMark reader (node).
- A block's chrome comes to the block in use: the real pointer over a list brings its type chip,
  whose click opens the block's action sheet; over a code block its language field, where the
  typed language is stored; a press dragged from the list into the code block selects across
  both, and both carry their chrome while every other block stays at rest.
"""
import json
import os
import sqlite3
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402
import save_dialog as sd  # noqa: E402
import writing_kept as wk  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
# The nodes the reference CommonMark reader finds in the Markdown text on standard input, as
# [type, literal, heading level].
READ_MARKDOWN = r"""
const commonmark = require(process.argv[1]);
const w = new commonmark.Parser().parse(require('fs').readFileSync(0, 'utf8')).walker();
const out = [];
for (let e = w.next(); e; e = w.next()) if (e.entering) out.push([e.node.type, e.node.literal, e.node.level]);
process.stdout.write(JSON.stringify(out));
"""

SLASH_TITLES = "arguments[0]([...document.querySelectorAll('.slash-command-menu .slash-command-title')].map((e) => e.textContent))"
MENTION_LABELS = "arguments[0]([...document.querySelectorAll('.mention-command-menu .mention-label')].map((e) => e.textContent))"
CHIPS = "arguments[0]([...document.querySelectorAll('.tiptap-editor .page-ref-label')].map((e) => e.textContent))"
MENU_OPEN = "arguments[0](!!document.querySelector('.slash-command-menu, .mention-command-menu'))"


def stored(db_file, page_id):
    """The page's stored document and the pages its backlink rows point to."""
    con = sqlite3.connect(f"file:{db_file}?mode=ro", uri=True, timeout=5)
    try:
        row = con.execute("SELECT content_json FROM pages WHERE id = ?", (page_id,)).fetchone()
        refs = [r[0] for r in con.execute("SELECT target_page_id FROM page_refs WHERE source_page_id = ?", (page_id,))]
    finally:
        con.close()
    return (json.loads(row[0]) if row and row[0] else {}), refs


def nodes(doc, kind):
    """Every node of one type in a document, in document order."""
    out = []

    def walk(n):
        if isinstance(n, dict):
            if n.get("type") == kind:
                out.append(n)
            for c in n.get("content") or []:
                walk(c)
    walk(doc)
    return out


def text_of(n):
    return n.get("text", "") + "".join(text_of(c) for c in n.get("content") or [])


def main():
    with wk.session("velbrin-editor-tools-") as s:
        wd, origin, db_file = s.wd, s.origin, s.db_file
        today = wd.run(wk.PAGE_ID)
        dc.check("today's page is shown", bool(today))

        # Another page of today, known by what matters on it, for "@" to find.
        date = dc.invoke(wd, "local_today").get("value")
        made = dc.invoke(wd, "create_new_page", {"date": date})
        other = ((made.get("value") or {}).get("page") or {}).get("id")
        dc.check("a second page is made", bool(other), str(made))
        r = dc.invoke(wd, "update_what_matters_now", {"pageId": other, "text": "tomato harvest"})
        dc.check("its line of what matters is set", r.get("ok") is True, str(r))

        # "/" opens the block menu; a click on "heading 2" makes the line a heading.
        dc.check("a click puts the focus into the editor", wk.click_into_editor(wd, origin))
        wk.xdo("key", "ctrl+End")
        wk.xdo("type", "--delay", "40", "/")
        titles = dc.wait_until(lambda: wd.run(SLASH_TITLES), 10)
        dc.check('"/" opens the block menu', bool(titles) and "heading 2" in titles, str(titles))
        if titles and "heading 2" in titles:
            wk.click(wd, origin, ".slash-command-menu .slash-command-row", titles.index("heading 2"))
        dc.check("choosing an item closes the menu", bool(dc.wait_until(lambda: not wd.run(MENU_OPEN), 10)))
        wk.xdo("type", "--delay", "40", "garden notes")
        heading = dc.wait_until(lambda: wd.run(
            "const h = document.querySelector('.tiptap-editor h2'); arguments[0](h ? h.textContent : null)") == "garden notes", 10)
        dc.check("the typed words are the heading's text", bool(heading),
                 str(wd.run("arguments[0](document.querySelector('.tiptap-editor').innerHTML.slice(0, 300))")))

        # "@" finds the other page by its words and Enter links it.
        wk.xdo("key", "Return")
        wk.xdo("type", "--delay", "40", "see @tomato")
        labels = dc.wait_until(lambda: (lambda ls: ls if ls and "tomato harvest" in ls[0] else None)(wd.run(MENTION_LABELS)), 10)
        dc.check('"@" finds the page by what matters on it', bool(labels), str(wd.run(MENTION_LABELS)))
        wk.xdo("key", "Return")
        chips = dc.wait_until(lambda: wd.run(CHIPS), 10)
        dc.check("Enter links it with a chip showing its label", bool(chips) and chips[0].endswith(":tomato harvest"), str(chips))
        dc.check("the menu is closed", not wd.run(MENU_OPEN))
        wk.xdo("type", "--delay", "40", "soon ")
        wk.xdo("key", "ctrl+b")
        wk.xdo("type", "--delay", "40", "bright")
        wk.xdo("key", "ctrl+b")

        # The saved row holds both, and the backlink row points at the other page.
        def saved():
            doc, refs = stored(db_file, today)
            heads = [(h.get("attrs", {}).get("level"), text_of(h)) for h in nodes(doc, "heading")]
            targets = [n.get("attrs", {}).get("targetId") for n in nodes(doc, "pageRef")]
            return (heads, targets, refs) if "soon bright" in text_of(doc) else None
        got = dc.wait_until(saved, 15, 0.25)
        heads, targets, refs = got or ([], [], [])
        dc.check("the saved row was written", got is not None)
        dc.check("the saved row holds the level-2 heading", heads == [(2, "garden notes")], str(heads))
        dc.check("the saved row holds the reference to the other page", targets == [other], f"{targets} vs {other}")
        dc.check("the backlink row names the other page", refs == [other], str(refs))
        check_page_export(wd, db_file, today, date)
        check_block_chrome(wd, origin, db_file, today)
    return dc.outcome("the editor's menus work in the real program")


# Each top-level shell's board and whether it holds live chrome (a type chip or a title slot).
LIVE_SHELLS = ("arguments[0]([...document.querySelectorAll('.tiptap-editor > .block-shell')].map((s) =>"
               " [s.dataset.board, !!s.querySelector('.block-type-chip, .board-title-slot')]))")
SHEET_OPEN = "arguments[0](!!document.querySelector('.block-sheet-rows'))"
ADD_BLOCKS = """
const ed = document.querySelector('.tiptap-editor').editor;
const p = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
ed.commands.insertContentAt(ed.state.doc.content.size, [
  { type: 'list', content: [{ type: 'listItem', attrs: { marker: 'bullet' }, content: [p('alpha beta')] }] },
  { type: 'codeBlock', content: [{ type: 'text', text: 'let a = 1' }] },
  p('after the blocks'),
]);
arguments[0](true);
"""


def check_block_chrome(wd, origin, db_file, page_id):
    """The chrome of blocks follows the real pointer and a real drag, and its controls work."""
    wd.run(ADD_BLOCKS)
    wk.xdo("mousemove", "--sync", "1", "1")
    at_rest = dc.wait_until(lambda: (lambda v: v if v and not any(live for _, live in v) else None)(wd.run(LIVE_SHELLS)), 5)
    dc.check("blocks away from the pointer and the caret carry no chrome", at_rest is not None, str(wd.run(LIVE_SHELLS)))

    def live_boards():
        return sorted(b for b, live in wd.run(LIVE_SHELLS) or [] if live)

    x, y = wk.point_of(wd, origin, ".tiptap-editor > .block-shell[data-board='list'] li p")
    wk.xdo("mousemove", "--sync", x, y)
    dc.check("the pointer over the list brings its chrome", dc.wait_until(lambda: live_boards() == ["list"], 5) is not None, str(live_boards()))
    wk.click(wd, origin, ".tiptap-editor > .block-shell[data-board='list'] > .block-type-chip")
    dc.check("a click on its type chip opens the block's actions", dc.wait_until(lambda: wd.run(SHEET_OPEN), 5) is not None)
    wk.xdo("key", "Escape")
    dc.check("Escape closes them", dc.wait_until(lambda: not wd.run(SHEET_OPEN), 5) is not None)

    x, y = wk.point_of(wd, origin, ".tiptap-editor > .block-shell[data-board='codeBlock'] pre")
    wk.xdo("mousemove", "--sync", x, y)
    dc.check("the pointer over the code block brings its language field",
             dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector('.code-block-lang'))"), 5) is not None)
    wk.click(wd, origin, ".code-block-lang")
    in_field = "arguments[0](!!document.activeElement && document.activeElement.matches('.code-block-lang'))"
    dc.check("a click puts the focus into the language field", dc.wait_until(lambda: wd.run(in_field), 5) is not None)
    wk.xdo("type", "--delay", "40", "py")

    def language():
        doc, _ = stored(db_file, page_id)
        codes = nodes(doc, "codeBlock")
        return codes and codes[0].get("attrs", {}).get("language") == "py"
    dc.check("the language typed in the field is stored", dc.wait_until(language, 15, 0.25) is not None,
             str([c.get("attrs") for c in nodes(stored(db_file, page_id)[0], "codeBlock")]))

    # A press dragged from the list's text into the code: the selection spans both blocks.
    fx, fy = wk.point_of(wd, origin, ".tiptap-editor > .block-shell[data-board='list'] li p")
    tx, ty = wk.point_of(wd, origin, ".tiptap-editor > .block-shell[data-board='codeBlock'] pre")
    wk.xdo("mousemove", "--sync", fx, fy, "mousedown", "1")
    for k in range(1, 6):
        wk.xdo("mousemove", "--sync", str(int(fx) + (int(tx) - int(fx)) * k // 5), str(int(fy) + (int(ty) - int(fy)) * k // 5))
    wk.xdo("mouseup", "1")
    wk.xdo("mousemove", "--sync", "1", "1")
    both = dc.wait_until(lambda: live_boards() == ["codeBlock", "list"], 5)
    dc.check("a drag across two blocks leaves the chrome on both and on no other", both is not None, str(live_boards()))
    wk.xdo("key", "ctrl+End")


def check_page_export(wd, db_file, page_id, date):
    """Today's pages exported in each format through the real save dialog: the typed words are in
    today's page file of every archive."""
    doc, _ = stored(db_file, page_id)
    con = sqlite3.connect(f"file:{db_file}?mode=ro", uri=True, timeout=5)
    try:
        number = con.execute("SELECT page_number FROM pages WHERE id = ?", (page_id,)).fetchone()[0]
    finally:
        con.close()
    out = os.path.join(os.path.dirname(os.environ["XDG_DATA_HOME"]), "exports")
    os.makedirs(out, exist_ok=True)
    files = {}
    for fmt in ("md", "json", "txt"):
        archive = os.path.join(out, f"today-{fmt}.zip")
        sd.start(wd, fmt, "export_pages_gui", {"format": fmt, "from": date, "to": date})
        wid = sd.dialog("save export as")
        dc.check(f"{fmt}: the save dialog shows", wid is not None)
        if wid:
            sd.choose(wid, archive)
        r = sd.answer(wd, fmt)
        dc.check(f"{fmt}: the export answers today's two pages", r == {"ok": True, "value": 2}, str(r))
        name = f"{date}-p{number}.{fmt}"
        if os.path.exists(archive):
            with zipfile.ZipFile(archive) as z:
                dc.check(f"{fmt}: the archive holds today's page", name in z.namelist(), str(z.namelist()))
                files[fmt] = z.read(name).decode("utf-8") if name in z.namelist() else ""
    md, page, txt = files.get("md", ""), json.loads(files.get("json") or "{}"), files.get("txt", "")

    r = subprocess.run(["node", "-e", READ_MARKDOWN, os.path.join(ROOT, "frontend", "node_modules", "commonmark")],
                       input=md, capture_output=True, text=True, timeout=60)
    dc.check("the Markdown reads with commonmark", r.returncode == 0, r.stderr[-300:])
    found = json.loads(r.stdout or "[]")
    texts = [lit for kind, lit, _ in found if kind == "text"]
    heading = next((i for i, (kind, _, level) in enumerate(found) if kind == "heading" and level == 2), None)
    dc.check("Markdown: the typed heading is a level-2 heading", heading is not None and found[heading + 1][1] == "garden notes",
             str(found))
    strong = next((i for i, (kind, _, _) in enumerate(found) if kind == "strong"), None)
    dc.check("Markdown: the bold word is strong", strong is not None and found[strong + 1][1] == "bright", str(found))
    joined = "".join(texts)
    dc.check("Markdown: the words and the reference are in the text",
             "see [[" in joined and "tomato harvest]]" in joined and "soon bright" in joined, joined)

    dc.check("JSON: the stored document under content", page.get("content") == doc, str(page)[:400])
    dc.check("text: the typed words", txt.startswith("garden notes\nsee ") and "soon bright\n" in txt, txt)


if __name__ == "__main__":
    sys.exit(main())
