#!/usr/bin/env python3
"""Hostile HTML pasted from the X clipboard into the real velbrin lands as safe text and structure.

Run inside `xvfb-run -a dbus-run-session -- python3 paste_html.py --binary PATH`. One launch of
the program on an empty data folder, driven by WebKitWebDriver; every paste is a real ctrl+v
(xdotool) while another X client holds the clipboard:

- each hostile fragment of the table the browser check pastes too
  (frontend/e2e/fixtures/hostile-pastes.json), held by xclip as "text/html" alone: its words show
  in the page, and the editor's DOM holds no script, style, template, iframe or SVG element, no
  event handler attribute, no link other than a web, mail or own address and no picture with an
  outside source, nor the text of a script, style or SVG;
- plain text holding markup, held by xclip under its own text target (UTF8_STRING, which the engine
  hands the page as a paste event with no flavour at all; the editor catches the text the webview
  then pastes itself): the markup shows as typed, nothing is made of it;
- plain text that reads as a Markdown list, held the same way: an ordered list;
- HTML and Markdown-looking plain text offered together (a GTK client, clipboard_holder.py, as a
  browser's copy offers both): the HTML is taken, the plain text is not;
- then, with the pointer moved over the pasted link and bold text: the flag the hostile scripts
  would set is unset, the local HTTP server that their sources and fetches name was never asked
  for anything, and the page's saved row in the database file holds the safe document.
Every paste event's offered types are recorded in the page, so each case shows what the engine
handed over.
"""
import http.server
import json
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import content_in_out as cio  # noqa: E402
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "..", "..", "frontend", "e2e", "fixtures", "hostile-pastes.json")

# Notes the types each paste event offers (capturing, before the editor sees the event).
RECORD_TYPES = """
window.__pasteTypes = [];
document.addEventListener('paste', (e) => window.__pasteTypes.push(e.clipboardData ? [...e.clipboardData.types] : null), true);
arguments[0](true)"""
TYPES_SEEN = "arguments[0](window.__pasteTypes)"
EDITOR_TEXT = "arguments[0](document.querySelector('.tiptap-editor').innerText)"

# What in the page could run, load or navigate: elements, handler attributes and addresses.
UNSAFE = r"""
const done = arguments[0];
const ed = document.querySelector('.tiptap-editor');
const local = (v) => v.startsWith('/__local/') || v.startsWith(location.origin + '/__local/');
const found = [];
for (const el of ed.querySelectorAll('*')) {
  const tag = el.localName;
  if (['script', 'style', 'template', 'iframe', 'frame', 'object', 'embed', 'svg', 'math', 'link', 'meta', 'base', 'form'].includes(tag))
    found.push(`<${tag}>`);
  for (const a of el.attributes) {
    const name = a.name.toLowerCase();
    const value = a.value.replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
    if (name.startsWith('on')) found.push(`${tag}[${name}]`);
    else if (['href', 'xlink:href', 'action', 'formaction'].includes(name) && !/^(?:https?|mailto|velbrin):/i.test(value))
      found.push(`${tag}[${name}=${value.slice(0, 40)}]`);
    else if (['src', 'srcset', 'poster', 'background', 'data'].includes(name) && !(tag === 'img' && name === 'src' && local(value)))
      found.push(`${tag}[${name}=${value.slice(0, 40)}]`);
  }
}
done({found, frames: window.frames.length, iframes: document.querySelectorAll('iframe, frame').length,
      pwned: window.__pwned === undefined ? null : String(window.__pwned)});
"""
# Words that only the hostile parts of the table hold (scripts, styles, SVG text, fallbacks).
NEVER_SHOWN = ("pwned", "fetch(", "background", "svgtext", "plain fallback", "onerror", "onclick", "javascript:")


class Listener:
    """An HTTP server on 127.0.0.1 that notes every request it gets."""

    def __init__(self):
        hits = self.hits = []

        class Note(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the handler's interface
                hits.append(f"{self.command} {self.path}")
                self.send_response(200)
                self.send_header("Content-Length", "1")
                self.end_headers()
                self.wfile.write(b"x")

            do_POST = do_HEAD = do_OPTIONS = do_GET  # noqa: N815

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Note)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def offered():
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], capture_output=True, text=True, timeout=10)
    return out.stdout.split()


class Holder:
    """Another X client holding the clipboard: xclip for one flavour (None: its own text targets),
    clipboard_holder.py for several."""

    def __init__(self, tmp, flavours, python=None):
        self.procs = []
        files = []
        for i, (target, body) in enumerate(flavours):
            path = os.path.join(tmp, f"clip{i}")
            with open(path, "w") as f:
                f.write(body)
            files.append((target, path))
        if len(files) == 1:
            target, path = files[0]
            args = ["xclip", "-quiet", "-selection", "clipboard", "-i", path] + (["-t", target] if target else [])
            self.want = [target or "UTF8_STRING"]
        else:
            args = [python, os.path.join(HERE, "clipboard_holder.py")] + [f"{t}={p}" for t, p in files]
            self.want = [t for t, _ in files]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        held = dc.wait_until(lambda: all(t in offered() for t in self.want), 10)
        dc.check(f"the clipboard offers {' and '.join(self.want)}", bool(held), str(offered()))
        return self

    def __exit__(self, *_):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def paste(wd, tmp, flavours, shows, python=None):
    """ctrl+v at the end of the page while another client holds the flavours; answers whether every
    word of `shows` came into the editor's text."""
    with Holder(tmp, flavours, python):
        wk.xdo("key", "ctrl+End")
        wk.xdo("key", "ctrl+v")
        return dc.wait_until(lambda: (lambda t: all(w in t for w in shows))(wd.run(EDITOR_TEXT) or ""), 10)


def walk(n):
    if isinstance(n, dict):
        yield n
        for c in n.get("content") or []:
            yield from walk(c)


def marked(doc, mark):
    return [n["text"] for n in walk(doc) if n.get("type") == "text" and any(m.get("type") == mark for m in n.get("marks") or [])]


def main():
    table = json.load(open(TABLE))
    listener = Listener()
    try:
        with wk.session("velbrin-paste-") as s:
            wd, db_file = s.wd, s.db_file
            tmp = os.path.dirname(os.environ["XDG_DATA_HOME"])
            page = wd.run(wk.PAGE_ID)
            wd.run(RECORD_TYPES)
            dc.check("a click puts the focus into the editor", wk.click_into_editor(wd, s.origin))

            fill = lambda t: t.replace("{run}", table["run"]).replace("{origin}", listener.origin)  # noqa: E731
            cases = [(fill(html), want.split()) for html, want in table["cases"]]
            for i, (html, shows) in enumerate(cases, 1):
                landed = paste(wd, tmp, [("text/html", html)], shows)
                dc.check(f"hostile paste {i} shows {' '.join(shows)}", bool(landed), (wd.run(EDITOR_TEXT) or "")[-200:])
                unsafe = wd.run(UNSAFE)
                dc.check(f"hostile paste {i} leaves nothing that runs, loads or navigates",
                         unsafe == {"found": [], "frames": 0, "iframes": 0, "pwned": None}, str(unsafe))
            text = wd.run(EDITOR_TEXT) or ""
            dc.check("no script, style, SVG or fallback text shows", not [w for w in NEVER_SHOWN if w in text], text[-300:])

            # Plain text: markup in it is only text; a Markdown list becomes a list. (On a line of
            # its own: text pasted right after a link at a line's end joins the link.)
            wk.xdo("key", "ctrl+End", "Return")
            markup = "plain <b>as typed</b> & <i>so on</i>"
            landed = paste(wd, tmp, [(None, markup)], [markup])
            dc.check("plain text holding markup shows it as typed", bool(landed), (wd.run(EDITOR_TEXT) or "")[-200:])
            landed = paste(wd, tmp, [(None, "1. first point\n2. second point")], ["first point", "second point"])
            dc.check("a Markdown list as plain text lands", bool(landed), (wd.run(EDITOR_TEXT) or "")[-200:])
            items = wd.run("arguments[0]([...document.querySelectorAll('.tiptap-editor li')].map((l) => l.textContent.trim()))")
            dc.check("it is a list of two items", items[-2:] == ["first point", "second point"], str(items))

            # HTML and plain text offered together: the HTML is taken.
            python = cio.gi_python()
            dc.check("a Python with the GTK bindings is there to hold two flavours", python is not None)
            both = [("text/html", "<p><b>from html</b> wins</p>")] + [(t, "- from plain\n- as a list")
                                                                     for t in ("UTF8_STRING", "text/plain;charset=utf-8", "text/plain")]
            landed = paste(wd, tmp, both, ["from html", "wins"], python) if python else None
            text = wd.run(EDITOR_TEXT) or ""
            dc.check("with HTML and plain text offered the HTML is pasted", bool(landed), text[-200:])
            dc.check("and the plain text is not", "from plain" not in text, text[-200:])

            types = wd.run(TYPES_SEEN) or []
            print(f"note: the paste events offered {types}", flush=True)
            dc.check("every ctrl+v reached the page as one paste event", len(types) == len(cases) + 3, str(types))
            if len(types) == len(cases) + 3:
                dc.check("the HTML pastes offered text/html", all(t and "text/html" in t for t in types[:len(cases)]), str(types))
                # (xclip's text targets reach the page as no flavour at all: the editor catches the text)
                dc.check("the plain pastes offered no HTML", all(t is not None and "text/html" not in t for t in types[len(cases):-1]), str(types))
                dc.check("the last paste offered both", bool(types[-1]) and {"text/html", "text/plain"} <= set(types[-1]), str(types))

            # The pointer over the pasted link and bold text (their handlers, had they stayed).
            for selector in ('.tiptap-editor a[href="https://example.org/"]', ".tiptap-editor strong"):
                try:
                    x, y = wk.point_of(wd, s.origin, selector)
                    wk.xdo("mousemove", "--sync", x, y)
                except RuntimeError as e:
                    dc.check(f"the pointer goes over {selector}", False, str(e))

            # The saved row: the safe document (saved about a second after the last change).
            want = [w for _, shows in cases for w in shows] + [markup, "first point", "second point", "from html"]

            def saved():
                got = dc.rows(db_file, "SELECT content_json FROM pages WHERE id = ?", (page,))
                doc = json.loads(got[0][0]) if got and got[0][0] else {}
                texts = "".join(n.get("text", "") for n in walk(doc))
                return doc if all(w in texts for w in want) else None
            doc = dc.wait_until(dc.safe(saved), 15, 0.25)
            dc.check("the page's row holds every pasted word", doc is not None)
            doc = doc or {}
            stored = json.dumps(doc)
            dc.check("the row holds nothing of the hostile parts",
                     not [w for w in NEVER_SHOWN + ("data:", listener.origin, "<script", "from plain") if w in stored], stored[:400])
            links = [m.get("attrs", {}).get("href") for n in walk(doc) for m in n.get("marks") or [] if m.get("type") == "link"]
            dc.check("its one link is the web address", links == ["https://example.org/"], str(links))
            dc.check("its bold text is the pasted bold alone", marked(doc, "bold") == ["safe10", "from html"], str(marked(doc, "bold")))
            pictures = [n for n in walk(doc) if n.get("type") in ("image", "localImage") or "src" in (n.get("attrs") or {})]
            dc.check("it holds no picture", pictures == [], str(pictures))
            lists = [[(i.get("attrs") or {}).get("marker") for i in n.get("content") or []] for n in walk(doc) if n.get("type") == "list"]
            dc.check("it holds the ordered list", lists == [["ordered", "ordered"]], str(lists))

            unsafe = wd.run(UNSAFE)
            dc.check("after all pastes and the pointer's visit nothing ran", unsafe.get("pwned") is None and not unsafe.get("found"), str(unsafe))
        dc.check("the local server was never asked for anything", listener.hits == [], str(listener.hits))
    finally:
        listener.close()
    return dc.outcome("hostile pastes land safe in the real program")


if __name__ == "__main__":
    sys.exit(main())
