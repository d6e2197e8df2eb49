#!/usr/bin/env python3
"""Writing typed with real X key events in the real velbrin is kept.

Run inside `xvfb-run -a dbus-run-session -- python3 writing_kept.py --binary PATH`. The program
runs on an empty data folder with the embedded front end, driven by WebKitWebDriver; keys and
clicks are real X input from xdotool (focus follows the pointer: there is no window manager).

- After "+", after "›" creates a page, and after a rail dot, the first typed word lands in the
  page's text (the focus does not stay on the clicked button).
- During ten seconds of continuous typing the page's row in the database file already holds
  part of the burst (a save lands while the typing goes on).
- Typing and clicking × at once, then starting again: the words are in the file and on the page,
  and the store was closed (no write-ahead log left).
- SIGTERM right after typing, while the save still waits: the same.
"""
import argparse
import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402

PARAGRAPHS = "arguments[0]([...document.querySelectorAll('.tiptap-editor > p')].map((p) => p.textContent))"
PAGE_ID = "arguments[0]((document.querySelector('.page-view') || {dataset: {}}).dataset.pageId || '')"


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=60)


def window_origin():
    wid = dc.wait_until(dc.window_id, 15)
    if not wid:
        return None
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True, timeout=10).stdout
    geo = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(geo["X"]), int(geo["Y"])


def point_of(wd, origin, selector, index=0):
    """Screen coordinates of the middle of the index-th element matching selector."""
    rect = wd.run("const els = document.querySelectorAll(%s); const el = els[%d];"
                  "const r = el ? el.getBoundingClientRect() : null;"
                  "arguments[0](r ? [r.x + r.width / 2, r.y + r.height / 2] : null)" % (json.dumps(selector), index))
    if not rect:
        raise RuntimeError(f"no element {selector}")
    return str(int(origin[0] + rect[0])), str(int(origin[1] + rect[1]))


def click(wd, origin, selector, index=0):
    x, y = point_of(wd, origin, selector, index)
    xdo("mousemove", "--sync", x, y, "click", "1")


EDITOR_FOCUSED = "arguments[0](!!document.activeElement && !!document.activeElement.closest('.tiptap-editor'))"


def click_into_editor(wd, origin):
    """Clicks into the editor's first paragraph (again, while the page still settles)."""
    for _ in range(5):
        click(wd, origin, ".tiptap-editor p")
        if dc.wait_until(lambda: wd.run(EDITOR_FOCUSED), 2):
            return True
    return False


def program_pid(driver, binary):
    def find():
        for pid in dc.descendants(driver.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == binary:
                    return pid
            except OSError:
                pass
        return None
    return dc.wait_until(find, 15)


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def stored_text(db_file, page_id):
    """The text of the page's stored document, read from the file while or after the program runs."""
    con = sqlite3.connect(f"file:{db_file}?mode=ro", uri=True, timeout=5)
    try:
        row = con.execute("SELECT content_json FROM pages WHERE id = ?", (page_id,)).fetchone()
    finally:
        con.close()
    if not row or not row[0]:
        return ""
    out = []

    def walk(n):
        if isinstance(n, dict):
            if isinstance(n.get("text"), str):
                out.append(n["text"])
            for c in n.get("content") or []:
                walk(c)
    walk(json.loads(row[0]))
    return "".join(out)


def launch(wd, binary):
    wd.start(binary)
    dc.check("the window shows the app's page", bool(dc.wait_until(lambda: str(wd.url()).startswith("velbrin://app/"), 30)))
    dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector('#app main.app-shell'))"), 30)
    if not dc.invoke(wd, "check_onboarding_complete").get("value"):
        # a new data folder starts with the welcome screens: skip them for the writing space
        dc.invoke(wd, "mark_onboarding_complete")
        wd.run("location.reload(); arguments[0](true)")
        dc.wait_for_page(wd, "velbrin://app/", 30)
    ready = dc.wait_until(lambda: wd.run(
        "arguments[0](!!document.querySelector('.tiptap-editor[contenteditable=\"true\"]') && !!document.querySelector('.page-view').dataset.pageId)"), 30)
    dc.check("the editor is ready", bool(ready))
    origin = window_origin()
    dc.check("the main window is on screen", origin is not None)
    dc.focus_pointer_root()
    return origin


@contextlib.contextmanager
def session(prefix):
    """The program from `--binary` on a private, empty data folder, driven through WebKitWebDriver.

    Yields the binary, the driver process, the session, the app's origin and the database path;
    stops both processes and removes the folder afterwards, also when a check raises.
    """
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    binary = os.path.realpath(ap.parse_args().binary)
    tmp = tempfile.mkdtemp(prefix=prefix)
    dc.private_environment(tmp)
    db_file = os.path.join(os.environ["XDG_DATA_HOME"], "app.velbrin.Velbrin", "lodrane.db")
    driver, wd = dc.start_driver(tmp)
    try:
        dc.check("webdriver is up", dc.wait_until(lambda: wd.req("GET", "/status", timeout=2), 15) is not None)
        origin = launch(wd, binary)
        yield types.SimpleNamespace(binary=binary, driver=driver, wd=wd, origin=origin, db_file=db_file)
    finally:
        wd.stop()
        dc.stop_tree(driver)
        dc.clean_up(tmp)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    binary = os.path.realpath(ap.parse_args().binary)

    tmp = tempfile.mkdtemp(prefix="velbrin-writing-")
    env = dc.private_environment(tmp)
    db_file = os.path.join(os.environ["XDG_DATA_HOME"], "app.velbrin.Velbrin", "lodrane.db")
    driver, wd = dc.start_driver(tmp)
    try:
        dc.check("webdriver is up", dc.wait_until(lambda: wd.req("GET", "/status", timeout=2), 15) is not None)
        origin = launch(wd, binary)
        today = wd.run(PAGE_ID)

        # The first key after a page change lands in the page it opens.
        dc.check("a click puts the focus into the editor", click_into_editor(wd, origin))
        xdo("key", "End")
        xdo("type", "--delay", "40", "first")
        dc.check("the keys reach the page", bool(dc.wait_until(lambda: wd.run(PARAGRAPHS) == ["first"], 10)))
        ways = [("+", ".rail-add", 0, ["hello"]),
                ("›", '.nav-btn[aria-label="next page"]', 0, ["hello"]),
                ("a rail dot", ".rail-dot", 0, ["firsthello"])]
        for name, selector, index, want in ways:
            before = wd.run(PAGE_ID)
            click(wd, origin, selector, index)
            dc.wait_until(lambda: wd.run(PAGE_ID) != before, 10)
            dc.check(f"after {name} the focus is in the editor", bool(dc.wait_until(lambda: wd.run(EDITOR_FOCUSED), 10)))
            xdo("type", "--delay", "40", "hello")
            got = dc.wait_until(lambda: wd.run(PAGE_ID) and wd.run(PARAGRAPHS) == want, 5)
            dc.check(f"after {name} the first key lands in the page's text", bool(got), str(wd.run(PARAGRAPHS)))
        dc.check("the rail dot went back to today's page", wd.run(PAGE_ID) == today)

        # Ten seconds of continuous typing: a save lands while it goes on.
        burst = " a long burst of writing that goes on and on without a pause for ten whole seconds"
        typing = subprocess.Popen(["xdotool", "type", "--delay", str(10000 // len(burst)), burst])
        seen_during = False
        while typing.poll() is None:
            try:
                seen_during = seen_during or " a long burst" in stored_text(db_file, today)
            except sqlite3.Error:
                pass
            time.sleep(0.25)
        typing.wait(timeout=30)
        dc.check("the row holds part of the burst while the typing goes on", seen_during)
        # (a loaded machine may lag behind the keys: the burst is in the page before going on)
        dc.wait_until(lambda: wd.run("arguments[0](document.querySelector('.tiptap-editor').innerText.trim().endsWith('ten whole seconds'))"), 20)

        # Typing and clicking × at once: the words survive the close.
        pid = program_pid(driver, binary)
        dc.check("the program's process is found", pid is not None)
        x, y = point_of(wd, origin, ".tb-close")
        xdo("type", "--delay", "20", " closing words")
        xdo("mousemove", "--sync", x, y, "click", "1")
        dc.check("× ends the program", bool(dc.wait_until(lambda: pid is None or gone(pid), 20)))
        wd.stop()
        # (looked at before the file is read here: a reader would make a new log)
        dc.check("the store was closed (no write-ahead log left)", not os.path.exists(db_file + "-wal"))
        text = stored_text(db_file, today)
        dc.check("the words typed before × are in the file", text.endswith(" closing words"), text[-60:])

        origin = launch(wd, binary)
        if wd.run(PAGE_ID) != today:
            click(wd, origin, ".rail-dot", 0)
            dc.wait_until(lambda: wd.run(PAGE_ID) == today, 10)
        shown = dc.wait_until(lambda: (lambda t: t if "closing words" in t else None)(
            wd.run("arguments[0](document.querySelector('.tiptap-editor').innerText)") or ""), 10)
        dc.check("after a restart the page shows them", bool(shown))

        # SIGTERM (the end of the session) right after typing.
        pid = program_pid(driver, binary)
        dc.check("a click puts the focus into the editor again", click_into_editor(wd, origin))
        xdo("key", "ctrl+End")
        xdo("type", "--delay", "20", " and the last line")
        # (once the keys reached the page, while its save still waits for the typing to pause)
        dc.wait_until(lambda: wd.run("arguments[0](document.querySelector('.tiptap-editor').innerText.trim().endsWith('the last line'))"), 10, 0.05)
        os.kill(pid, signal.SIGTERM)
        dc.check("SIGTERM ends the program", bool(dc.wait_until(lambda: gone(pid), 20)))
        wd.stop()
        dc.check("the store was closed after SIGTERM", not os.path.exists(db_file + "-wal"))
        text = stored_text(db_file, today)
        dc.check("the words typed before SIGTERM are in the file", text.endswith(" and the last line"), text[-60:])
    finally:
        wd.stop()
        dc.stop_tree(driver)
        dc.clean_up(tmp)
    return dc.outcome("writing is kept")


if __name__ == "__main__":
    sys.exit(main())
