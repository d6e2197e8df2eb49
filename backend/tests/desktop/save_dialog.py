#!/usr/bin/env python3
"""The backup and page-export commands with the real save dialog, driven by X keys.

Run inside `xvfb-run -a dbus-run-session -- python3 save_dialog.py --binary PATH`. Each command is
started from the page without waiting for its answer; the dialog is found by its title, then
dismissed with Escape (the command answers its cancel text and writes nothing) or given a full
path in its name field (the command writes that file: a database copy that Debian's sqlite3 opens,
a zip archive that Python's zipfile reads). A second backup to the same name: the dialog asks to
replace the file, Return agrees, and the file is replaced by the newer copy. The run has the umask
000: the backups and the archive are owner-only all the same.
"""
import argparse
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402

# Starts one invoke and keeps its answer in window.__answers[key] once it arrives.
START = dc.REPLY + """
const done = arguments[arguments.length - 1];
window.__answers = window.__answers || {};
const key = %s;
velbrinReply(window.webkit.messageHandlers.velbrin.postMessage(JSON.stringify(%s))).then(
  (r) => { window.__answers[key] = r; },
  (t) => { window.__answers[key] = {rejected: String(t)}; });
done(true);
"""


def start(wd, key, cmd, args=None):
    msg = {"v": 1, "kind": "invoke", "cmd": cmd, "args": args or {}}
    wd.run(START % (json.dumps(key), json.dumps(msg)))


def answer(wd, key, timeout=20):
    return dc.wait_until(lambda: wd.run("arguments[arguments.length-1]((window.__answers || {})[%s] || null)"
                                        % json.dumps(key)), timeout)


def dialog(title, timeout=20):
    def find():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True, timeout=10)
        ids = r.stdout.split()
        return ids[0] if ids else None
    return dc.wait_until(find, timeout)


def keys(wid, *seq):
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], timeout=10, check=False)
    for k in seq:
        subprocess.run(["xdotool", *k], timeout=20, check=False)
        time.sleep(0.2)


def visible_windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", ""], capture_output=True, text=True, timeout=10)
    return set(r.stdout.split())


def choose(wid, path):
    keys(wid, ["key", "ctrl+a"], ["type", "--delay", "5", path], ["key", "Return"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    binary = os.path.abspath(ap.parse_args().binary)

    os.umask(0)  # the loosest umask a user can have: what the program writes must be 0600 anyway
    tmp = tempfile.mkdtemp(prefix="velbrin-dialog-")
    dc.private_environment(tmp)
    out = os.path.join(tmp, "chosen")
    os.makedirs(out)
    driver, wd = dc.start_driver(tmp)
    try:
        dc.check("webdriver is up", dc.wait_until(lambda: wd.req("GET", "/status", timeout=2), 15) is not None)
        wd.start(binary)
        dc.check("the window shows the app's page", bool(dc.wait_for_page(wd, "velbrin://app/", 30)), str(wd.url()))

        # A bad format answers before any dialog opens.
        r = dc.invoke(wd, "export_pages_gui", {"format": "pdf"})
        dc.check("a bad format is refused first", r == {"ok": False, "error": "unknown export format: pdf"}, str(r))

        # Dismissed dialogs: the cancel texts, and nothing written.
        for cmd, title, args, text in (("backup_database_gui", "save database backup", {}, "backup cancelled"),
                                       ("export_pages_gui", "save export as", {"format": "md"}, "export cancelled")):
            start(wd, cmd, cmd, args)
            wid = dialog(title)
            dc.check(f"{cmd}: the dialog shows, titled {title!r}", wid is not None)
            if wid:
                keys(wid, ["key", "Escape"])
            r = answer(wd, cmd)
            dc.check(f"{cmd}: dismissed answers {text!r}", r == {"ok": False, "error": text}, str(r))

        # Chosen files are written where the dialog says.
        backup = os.path.join(out, "it's a backup.db")
        start(wd, "backup", "backup_database_gui")
        wid = dialog("save database backup")
        if wid:
            choose(wid, backup)
        r = answer(wd, "backup")
        dc.check("the backup answers the chosen path", r == {"ok": True, "value": backup}, str(r))
        if os.path.exists(backup):
            with sqlite3.connect(backup) as c:
                ok = c.execute("PRAGMA integrity_check").fetchone()[0]
                tables = {row[0] for row in c.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            c.close()
            dc.check("the backup opens in sqlite3 with the schema", ok == "ok" and "pages" in tables, str(tables))
            dc.check("the backup is owner-only", oct(os.stat(backup).st_mode & 0o777) == "0o600",
                     oct(os.stat(backup).st_mode & 0o777))

        # The same name again, after a change: the dialog asks to replace it, and Return agrees.
        r = dc.invoke(wd, "set_setting", {"key": "after_first_backup", "value": "yes"})
        dc.check("a setting is written after the first backup", r == {"ok": True, "value": None}, str(r))
        start(wd, "again", "backup_database_gui")
        wid = dialog("save database backup")
        shown_before = visible_windows()
        if wid:
            choose(wid, backup)
        question = dc.wait_until(lambda: next(iter(visible_windows() - shown_before), None), 10)
        dc.check("the dialog asks before it answers an existing file",
                 question is not None and answer(wd, "again", timeout=2) is None)
        if question:
            keys(question, ["key", "Return"])  # the question's default button: replace
        r = answer(wd, "again")
        dc.check("the agreed backup answers the chosen path", r == {"ok": True, "value": backup}, str(r))
        if os.path.exists(backup):
            with sqlite3.connect(backup) as c:
                row = c.execute("SELECT value FROM settings WHERE key = 'after_first_backup'").fetchone()
            c.close()
            dc.check("the file was replaced by the newer copy", row == ("yes",), str(row))
            dc.check("the replaced backup is owner-only", oct(os.stat(backup).st_mode & 0o777) == "0o600",
                     oct(os.stat(backup).st_mode & 0o777))

        r = dc.invoke(wd, "get_or_create_today")
        dc.check("today's page exists", r.get("ok") is True, str(r))
        archive = os.path.join(out, "pages.zip")
        start(wd, "export", "export_pages_gui", {"format": "Text", "from": None, "to": None})
        wid = dialog("save export as")
        if wid:
            choose(wid, archive)
        r = answer(wd, "export")
        count = r.get("value") if isinstance(r, dict) else None
        dc.check("the export answers its page count", isinstance(count, int) and count >= 1 and r.get("ok"), str(r))
        if os.path.exists(archive):
            names = zipfile.ZipFile(archive).namelist()
            dc.check("the archive holds one entry per page", len(names) == count, str(names))
            dc.check("the archive is owner-only", oct(os.stat(archive).st_mode & 0o777) == "0o600",
                     oct(os.stat(archive).st_mode & 0o777))
        dc.check("nothing else was written", sorted(os.listdir(out)) == sorted(["it's a backup.db", "pages.zip"]),
                 str(os.listdir(out)))
    finally:
        wd.stop()
        dc.stop_tree(driver)
        dc.clean_up(tmp)
    return dc.outcome("save dialog checks passed")


if __name__ == "__main__":
    sys.exit(main())
