#!/usr/bin/env python3
"""Writing in today's page survives quitting and starting again, and lands in lodrane.db.

Run inside `xvfb-run -a dbus-run-session -- python3 editor_restart.py --binary VELBRIN --reader
READER`. HOME, every XDG folder and LOCALAPPDATA point into a temporary folder, with an unlocked
gnome-keyring on the private session bus. After switching encryption on, the check types into the editor with real key events
(WebDriver), waits until the program has stored the text, closes the window, starts the program
again, unlocks it and finds the text in the editor, then reads the row with the project's own SQLCipher build.
Every wait is bounded; every process started here is stopped here.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import desktop_checks as dc  # noqa: E402

TEXT = "kept across a restart"
PASSPHRASE = "a passphrase for the restart check"
ENTER = "\ue007"  # the WebDriver key code of Enter
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
EDITOR = '.tiptap-editor[contenteditable="true"]'


def find(wd, css):
    v = wd.req("POST", f"/session/{wd.sid}/element", {"using": "css selector", "value": css}, timeout=10)
    return v[ELEMENT]


def present(wd, css):
    return wd.run(f"arguments[arguments.length-1](!!document.querySelector({json.dumps(css)}))")


def editor_text(wd):
    return wd.run(f"arguments[arguments.length-1]((document.querySelector({json.dumps(EDITOR)}) || {{}}).textContent || '')")


def shown_text(wd):
    return wd.run("arguments[arguments.length-1]((document.getElementById('app') || {}).innerText || '')")[:300].replace("\n", " | ")


def program_pids(driver):
    return [p for p in dc.descendants(driver.pid) if os.path.exists(f"/proc/{p}")]


def launch(wd, binary):
    """Starts the program and waits for the editor of today's page, passing the first-run screen
    or, once the file is encrypted, the lock screen (the passphrase typed with real keys)."""
    wd.start(binary)
    dc.wait_until(lambda: str(wd.url()).startswith("velbrin://app/"), 30)
    gates = (".onboarding button", ".lock-screen .passphrase-input")
    shown = dc.wait_until(lambda: present(wd, EDITOR) or any(present(wd, g) for g in gates), 30)
    if shown and present(wd, gates[0]):
        wd.req("POST", f"/session/{wd.sid}/element/{find(wd, gates[0])}/click", {})
    elif shown and present(wd, gates[1]):
        field = find(wd, gates[1])
        wd.req("POST", f"/session/{wd.sid}/element/{field}/click", {})
        wd.req("POST", f"/session/{wd.sid}/element/{field}/value", {"text": PASSPHRASE + ENTER})
    return bool(dc.wait_until(lambda: present(wd, EDITOR), 30))


def close_window(wd, driver):
    """Closes the window through the page's own bridge and waits for the program to end."""
    before = program_pids(driver)
    try:
        dc.send(wd, {"v": 1, "kind": "window", "op": "close"}, timeout=3)
    except Exception:  # noqa: BLE001 - the window may go before the answer does
        pass
    gone = dc.wait_until(lambda: not any(os.path.exists(f"/proc/{p}") and open(f"/proc/{p}/stat").read().split()[2] != "Z"
                                         for p in before), 30)
    wd.stop()
    wd.sid = None
    return bool(gone)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--reader", required=True)
    opts = ap.parse_args()
    binary = os.path.abspath(opts.binary)

    tmp = tempfile.mkdtemp(prefix="velbrin-restart-")
    env = dc.private_environment(tmp)
    env["LOCALAPPDATA"] = os.path.join(tmp, "local")
    os.makedirs(env["LOCALAPPDATA"], mode=0o700)
    keyring = None
    if shutil.which("gnome-keyring-daemon"):
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keyring.stdin.write(b"test-password")
        keyring.stdin.close()
    driver, wd = dc.start_driver(tmp)
    try:
        dc.check("webdriver is up", dc.wait_until(lambda: wd.req("GET", "/status", timeout=2), 15) is not None)
        dc.check("the first start shows today's editor", launch(wd, binary))
        # The file is created plain; with a passphrase set, the second start must open it with the
        # key this device remembered.
        r = dc.invoke(wd, "setup_encryption", {"passphrase": PASSPHRASE})
        dc.check("encryption is switched on", r.get("ok") is True, json.dumps(r)[:300])

        # Real key events into the editor; the program stores them after the burst of typing.
        editor = find(wd, EDITOR)
        wd.req("POST", f"/session/{wd.sid}/element/{editor}/click", {})
        wd.req("POST", f"/session/{wd.sid}/element/{editor}/value", {"text": TEXT})

        def stored():
            page = ((dc.invoke(wd, "get_or_create_today").get("value") or {}).get("page") or {})
            return page if TEXT in (page.get("content_json") or "") else None
        page = dc.wait_until(stored, 15) or {}
        dc.check("the typed text is saved to today's page", bool(page.get("id")), editor_text(wd)[:200])
        dc.check("closing the window ends the program", close_window(wd, driver))

        dc.check("the second start shows today's editor", launch(wd, binary), shown_text(wd))
        dc.check("the text is back in the editor", TEXT in editor_text(wd), editor_text(wd)[:200])
        again = (dc.invoke(wd, "get_or_create_today").get("value") or {}).get("page") or {}
        dc.check("today's page is the same page", again.get("id") == page.get("id"), json.dumps(again)[:200])
        dc.check("closing the window again ends the program", close_window(wd, driver))

        db_file = os.path.join(env["XDG_DATA_HOME"], "app.velbrin.Velbrin", "lodrane.db")
        r = subprocess.run([opts.reader, db_file, page.get("id") or ""], capture_output=True, text=True, timeout=30)
        row = json.loads(r.stdout) if r.returncode == 0 else {}
        dc.check("the database file is encrypted", row.get("encrypted") is True, r.stderr[:300])
        doc = json.loads(row.get("content_json") or "null")
        dc.check("the page's row holds the text",
                 TEXT in json.dumps(doc) and doc.get("type") == "doc", (row.get("content_json") or r.stderr)[:300])
    finally:
        wd.stop()
        dc.stop_tree(driver)
        if keyring:
            keyring.terminate()
            try:
                keyring.wait(timeout=10)
            except subprocess.TimeoutExpired:
                keyring.kill()
        dc.clean_up(tmp)
    return dc.outcome("writing survives a restart")


if __name__ == "__main__":
    sys.exit(main())
