#!/usr/bin/env python3
"""What the real velbrin leaves on disk about the journal, and the files it refuses.

Run inside `xvfb-run -a dbus-run-session -- python3 keys_at_rest.py --binary PATH`. The program
runs on its own session bus, one that starts nothing by itself, so the Secret Service
(gnome-keyring, unlocked, its keyring kept in a folder of its own) is there exactly while this
script runs it. The whole run has the umask 000, the loosest a user can have.

- A launch and a save of words typed with real keys: the data, key and log folders are 0700, the
  database, its -wal and -shm, the log, the key file and the window state 0600.
- After "set up encryption" and after `change_passphrase`: no file under the data, state, config
  or cache folders holds a passphrase or the keyring's seal key (raw or as text); the key file is
  sealed. The log says the database key went into the keyring and says nothing untrue about it.
- Restarted with the keyring running, the sealed key file opens the database at launch; with the
  keyring stopped the launch asks for the passphrase, and the passphrase typed with real keys
  opens the journal, no file holding it afterwards.
- A key file in the clear, as an earlier version left it, opens the database and is sealed at once.
- Decrypted again, the file still records its schema version; made a file of a newer version,
  the start-up failure screen says so, and the file is left byte for byte as it was.
"""
import argparse
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

FIRST = "lantern \u00e9t\u00e9 at-rest one"
SECOND = "second lantern at-rest two"
WORDS = "owner only words"
NEWER = "this file was written by a newer version of velbrin"

# A session bus without service files: nothing is started on demand, a stopped keyring stays away.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_bus(tmp):
    cfg = os.path.join(tmp, "bus.conf")
    with open(cfg, "w") as f:
        f.write(BUS_CONFIG)
    bus = subprocess.Popen(["dbus-daemon", f"--config-file={cfg}", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    return bus, address


def secrets_on_bus():
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                       capture_output=True, text=True, timeout=10)
    return "boolean true" in r.stdout


class Keyring:
    """gnome-keyring-daemon on the script's bus, its keyring files in a home of its own."""

    def __init__(self, tmp):
        self.home = os.path.join(tmp, "keyring-home")
        for sub in ("data", "run"):
            os.makedirs(os.path.join(self.home, sub), mode=0o700, exist_ok=True)
        self.proc = None

    def start(self):
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_RUNTIME_DIR=os.path.join(self.home, "run"))
        self.proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.proc.stdin.write(b"test-password")
        self.proc.stdin.close()
        return dc.wait_until(secrets_on_bus, 15) is True

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
            self.proc = None
        return dc.wait_until(lambda: not secrets_on_bus(), 15) is True


def mode(path):
    try:
        return oct(os.lstat(path).st_mode & 0o7777)
    except OSError:
        return "missing"


def app_files(tmp):
    """Every regular file under the program's data, state, config and cache folders."""
    out = []
    for sub in ("data", "state", "config", "cache"):
        for root, _, files in os.walk(os.path.join(tmp, sub)):
            out.extend(os.path.join(root, f) for f in files if os.path.isfile(os.path.join(root, f)))
    return out


def holders(tmp, secrets):
    """The files that hold any of the secrets (bytes) anywhere in them."""
    found = []
    for path in app_files(tmp):
        try:
            data = open(path, "rb").read()
        except OSError:
            continue
        found.extend(f"{os.path.relpath(path, tmp)}: {name}" for name, s in secrets.items() if s in data)
    return found


def secret_forms(passphrases, seal_hex):
    forms = {}
    for i, p in enumerate(passphrases):
        forms[f"passphrase {i + 1}"] = p.encode()
    if seal_hex:
        forms["seal key as text"] = seal_hex.encode()
        forms["seal key"] = bytes.fromhex(seal_hex)
    return forms


def seal_key_text(key_file):
    r = subprocess.run(["secret-tool", "lookup", "service", "app.velbrin.Velbrin", "account", "db-key-seal:" + key_file],
                       capture_output=True, text=True, timeout=10)
    return r.stdout.strip() if r.returncode == 0 else ""


def sealed(key_file):
    try:
        return open(key_file, "rb").read(4) == b"\xffvk\x01"
    except OSError:
        return False


def file_digests(db_file):
    """The database file and its write-ahead log (None when absent), as digests."""
    out = {}
    for path in (db_file, db_file + "-wal"):
        try:
            out[os.path.basename(path)] = hashlib.sha256(open(path, "rb").read()).hexdigest()[:16]
        except FileNotFoundError:
            out[os.path.basename(path)] = None
    return out


def log_text(log_file):
    try:
        return open(log_file, encoding="utf-8", errors="replace").read()
    except OSError:
        return ""


def slow(wd, cmd, args):
    """An invoke that rewrites the whole file (the key derivation alone takes seconds)."""
    wd.req("POST", f"/session/{wd.sid}/timeouts", {"script": 90000})
    try:
        return dc.send(wd, {"v": 1, "kind": "invoke", "cmd": cmd, "args": args}, timeout=90)
    except urllib.error.HTTPError as e:
        return {"driver said": e.read().decode(errors="replace")}


def stop(wd, driver, binary):
    pid = wk.program_pid(driver, binary)
    wd.stop()
    dc.check("the program ends", bool(dc.wait_until(lambda: pid is None or wk.gone(pid), 20)))


def launched(wd, binary):
    """Starts the program; answers its start-up failure once the page can ask (None: the file opened)."""
    wd.start(binary)
    dc.wait_for_page(wd, "velbrin://app/", 30)
    r = dc.wait_until(lambda: (lambda x: x if x.get("ok") else None)(dc.invoke(wd, "startup_failure")), 30)
    return (r or {}).get("value", "no answer")


def shows(wd, selector, timeout=30):
    return bool(dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector(%s))" % json.dumps(selector)),
                              timeout))


def page_detail(wd, log_file):
    """What the page shows, and the log's last lines: the detail of a failed start."""
    seen = wd.run("arguments[0]((document.querySelector('#app') || document.body).innerText.slice(0, 300))")
    return f"page: {seen!r}\nlog: " + "\n".join(log_text(log_file).splitlines()[-6:])


OPEN = "main.app-shell .tiptap-editor"
LOCK = ".lock-screen .passphrase-input"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    binary = os.path.realpath(ap.parse_args().binary)

    os.umask(0)
    tmp = tempfile.mkdtemp(prefix="velbrin-at-rest-")
    env = dc.private_environment(tmp)
    env.pop("LOCALAPPDATA", None)
    env.pop("FLATPAK_ID", None)
    bus, address = start_bus(tmp)
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    keyring = Keyring(tmp)
    data_dir = os.path.join(env["XDG_DATA_HOME"], "app.velbrin.Velbrin")
    db_file = os.path.join(data_dir, "lodrane.db")
    key_dir = os.path.join(env["XDG_STATE_HOME"], "app.velbrin.Velbrin")
    key_file = os.path.join(key_dir, ".dbkey")
    log_file = os.path.join(data_dir, "logs", "velbrin.log")
    driver, wd = dc.start_driver(tmp)
    try:
        dc.check("the private bus is up", bool(address))
        dc.check("the keyring runs", keyring.start())
        dc.check("webdriver is up", dc.wait_until(lambda: wd.req("GET", "/status", timeout=2), 15) is not None)

        # A launch and a save of typed words, under the umask 000.
        origin = wk.launch(wd, binary)
        page = wd.run(wk.PAGE_ID)
        dc.check("the editor takes the focus", wk.click_into_editor(wd, origin))
        wk.xdo("type", "--delay", "20", WORDS)
        saved = dc.wait_until(dc.safe(lambda: WORDS in wk.stored_text(db_file, page)), 20)
        dc.check("the typed words are saved", bool(saved))
        folders = (data_dir, os.path.join(data_dir, "logs"))
        files = (db_file, db_file + "-wal", db_file + "-shm", log_file)
        modes = {os.path.relpath(p, tmp): mode(p) for p in folders + files}
        want = {os.path.relpath(p, tmp): "0o700" if p in folders else "0o600" for p in folders + files}
        dc.check("after a launch and a save every folder is 0700 and every file 0600", modes == want, str(modes))

        # Set-up, then a change of passphrase: nothing on disk holds a passphrase or the seal key.
        r = slow(wd, "setup_encryption", {"passphrase": FIRST})
        dc.check("set up encryption", r == {"ok": True, "value": None}, str(r))
        mirrored = dc.wait_until(lambda: "database key copied into the system keyring" in log_text(log_file), 15)
        dc.check("the log says the key went into the keyring", bool(mirrored))
        seal = seal_key_text(key_file)
        dc.check("the keyring holds the seal key", len(seal) == 64, seal)
        dc.check("the key file is sealed and owner-only, in an owner-only folder",
                 sealed(key_file) and mode(key_file) == "0o600" and mode(key_dir) == "0o700", mode(key_file) + mode(key_dir))
        found = holders(tmp, secret_forms([FIRST], seal))
        dc.check("after set-up no file holds the passphrase or the seal key", not found, str(found))
        r = slow(wd, "change_passphrase", {"current": FIRST, "next": SECOND})
        dc.check("change the passphrase", r == {"ok": True, "value": None}, str(r))
        seal = seal_key_text(key_file)
        found = holders(tmp, secret_forms([FIRST, SECOND], seal))
        dc.check("after the change no file holds either passphrase or the seal key", not found and sealed(key_file),
                 str(found))

        # Sync keys stored in the same run: the log tells what is true of the keyring.
        phrase = dc.invoke(wd, "sync_generate_phrase").get("value")
        r = dc.invoke(wd, "sync_setup", {"phrase": phrase, "relayUrl": f"http://127.0.0.1:{dc.free_port()}"})
        dc.check("sync keys are stored", r.get("ok") is True, str(r))
        dc.invoke(wd, "sync_status")
        told = dc.wait_until(lambda: "sync keys are kept in the database, not in the system keyring" in log_text(log_file), 15)
        text = log_text(log_file)
        dc.check("the log says where the sync keys are, and never that the keyring is missing",
                 bool(told) and "not available" not in text and "keyring write failed" not in text,
                 "\n".join(line for line in text.splitlines() if "keyring" in line))
        # A resize of the window is what writes its state.
        state = os.path.join(data_dir, ".window-state.json")
        wk.xdo("windowsize", dc.window_id(), "1000", "760")
        dc.wait_until(lambda: os.path.exists(state), 10)
        dc.check("the window state is owner-only", mode(state) == "0o600", mode(state))
        stop(wd, driver, binary)

        # Restarted with the keyring the sealed file opens the database at launch (the app's own gate
        # still asks, as for every encrypted journal); without the keyring the launch itself needs the
        # passphrase, typed with real keys.
        r = launched(wd, binary)
        dc.check("with the keyring running the sealed key file opens the database at launch", r is None, str(r))
        r = dc.invoke(wd, "get_setting", {"key": "lock_timeout_minutes"})
        dc.check("and the journal is readable", r.get("ok") is True, str(r))
        stop(wd, driver, binary)
        dc.check("the keyring stops", keyring.stop())
        r = launched(wd, binary)
        dc.check("with the keyring stopped the launch asks for the passphrase",
                 isinstance(r, dict) and r.get("needs_passphrase") is True and shows(wd, LOCK), str(r))
        origin = wk.window_origin()
        dc.focus_pointer_root()
        focused = False
        for _ in range(5):  # again while the screen still settles
            wk.click(wd, origin, LOCK)
            focused = dc.wait_until(lambda: wd.run("arguments[0](!!document.activeElement && "
                                                   "document.activeElement.matches(%s))" % json.dumps(LOCK)), 2)
            if focused:
                break
        dc.check("the passphrase field takes the focus", bool(focused), page_detail(wd, log_file))
        wk.xdo("type", "--delay", "20", SECOND)
        typed = dc.wait_until(lambda: wd.run("arguments[0](document.querySelector(%s).value.length)" % json.dumps(LOCK))
                              == len(SECOND), 10)
        dc.check("the typed passphrase reaches the field", bool(typed))
        wk.xdo("key", "Return")
        opened = dc.wait_until(lambda: wd.run("arguments[0](!document.querySelector('.lock-screen') && "
                                              "!!document.querySelector(%s))" % json.dumps(OPEN)), 60)
        dc.check("the typed passphrase opens the journal", bool(opened), page_detail(wd, log_file))
        found = holders(tmp, secret_forms([FIRST, SECOND], seal))
        dc.check("the key is kept in memory only: no file holds it, the sealed file stays", not found and sealed(key_file),
                 str(found))
        stop(wd, driver, binary)

        # A key file in the clear, as an earlier version wrote it: read once, sealed at once.
        with open(key_file, "wb") as f:
            f.write(SECOND.encode())
        dc.check("the keyring runs again", keyring.start())
        r = launched(wd, binary)
        dc.check("the clear key file opens the database at launch", r is None, str(r))
        resealed = dc.wait_until(lambda: sealed(key_file), 10)
        found = holders(tmp, secret_forms([FIRST, SECOND], seal_key_text(key_file)))
        dc.check("the key file is sealed at once", bool(resealed) and not found, str(found))
        stop(wd, driver, binary)
        r = launched(wd, binary)
        dc.check("the resealed file opens the database on the next start", r is None, str(r))

        # A file of a newer version: the failure screen, and the file (with the write-ahead log the
        # ended program left beside it) byte for byte as it was.
        r = slow(wd, "remove_encryption", {"current": SECOND})
        dc.check("remove encryption", r == {"ok": True, "value": None}, str(r))
        stop(wd, driver, binary)
        with sqlite3.connect(db_file) as con:
            version = con.execute("PRAGMA user_version").fetchone()[0]
            dc.check("the decrypted file records its schema version", version > 0, str(version))
            con.execute(f"PRAGMA user_version = {version + 1}")
        con.close()
        before = file_digests(db_file)
        r = launched(wd, binary)
        dc.check("the launch fails for a newer file, asking for no passphrase",
                 isinstance(r, dict) and r.get("message") == NEWER and r.get("needs_passphrase") is False, str(r))
        seen = dc.wait_until(lambda: wd.run("arguments[0]((document.querySelector('.startup-failure .sf-message') || "
                                            "{textContent: ''}).textContent.trim())"), 30)
        dc.check("the start-up failure screen says the file is of a newer version", seen == NEWER, str(seen))
        stop(wd, driver, binary)
        after = file_digests(db_file)
        dc.check("the newer file and its log are byte for byte as they were", after == before, f"{before} {after}")
    finally:
        wd.stop()
        dc.stop_tree(driver)
        keyring.stop()
        bus.terminate()
        try:
            bus.wait(timeout=10)
        except subprocess.TimeoutExpired:
            bus.kill()
        dc.clean_up(tmp)
    return dc.outcome("keys at rest, file modes and refusals checked")


if __name__ == "__main__":
    sys.exit(main())
