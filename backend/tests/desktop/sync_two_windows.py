#!/usr/bin/env python3
"""Two real velbrin programs pair through a real velbrin_relay, and writing crosses between them.

Run inside `xvfb-run -a -s "-screen 0 3200x1200x24" dbus-run-session -- python3 sync_two_windows.py
--binary PATH --relay PATH --shots DIR`. Device A and device B are two velbrin processes side by
side on one X display, each with its own data folder and its own session bus (the program is
single-instance per bus), each driven by its own WebKitWebDriver session; keys and clicks are
real X input from xdotool (focus follows the pointer). The relay listens on 127.0.0.1 with a
port of its own choosing.

- A sets sync up in its settings (a new phrase, the relay by address) and shows its pairing code;
- B types the relay address, the user id and the pairing words by hand and joins;
- both windows show the same six digits; A confirms, then B;
- B opens A's page of today (named by A before pairing) and writes on it; A's page shows that
  writing;
- A revokes B and B's sync pill says it was revoked.

Screenshots of both windows at each step are kept in DIR.
"""
import argparse
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

TITLE = "the page we share"
TITLE_SHOWN = "arguments[0]((document.querySelector('input[aria-label=\"what matters now\"]') || {}).value || '')"
ROWS = "arguments[0]([...document.querySelectorAll('.sync-panel .device-row .row-title')].map((e) => e.innerText))"
EDITOR_TEXT = "arguments[0]((document.querySelector('.tiptap-editor') || {}).innerText || '')"

# Marks the first element under any `scope` matching `selector` whose text (or aria-label) is `text`
# and answers a selector for it; null when there is none (yet).
MARK = """
const [scope, selector, text, exact] = %s;
const els = [...document.querySelectorAll(scope)].flatMap((root) => [...root.querySelectorAll(selector)]);
const name = (e) => (e.getAttribute('aria-label') || e.innerText || '').trim();
const el = els.find((e) => e.offsetParent !== null && (exact ? name(e) === text : name(e).includes(text)));
const done = arguments[arguments.length - 1];
if (!el) { done(null); return; }
window.__mark = (window.__mark || 0) + 1;
el.setAttribute('data-check-mark', String(window.__mark));
done(`[data-check-mark="${window.__mark}"]`);
"""


def start_relay(binary, tmp):
    log_path = os.path.join(tmp, "relay.log")
    log = open(log_path, "w")
    proc = subprocess.Popen([binary, "--data", os.path.join(tmp, "relay"), "--listen", "127.0.0.1:0"],
                            stdout=log, stderr=subprocess.STDOUT)

    def url():
        with open(log_path) as f:
            m = re.search(r"listening on (\S+)", f.read())
        return m.group(1) if m else None
    return proc, dc.wait_until(url, 20)


def start_bus():
    """A session bus of its own, for the second program: answers (process, address)."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                            stdout=subprocess.PIPE, text=True)
    return proc, proc.stdout.readline().strip()


def stop_all(devices, procs):
    """Stops the programs (the later first), then the helper processes, killing what will not end."""
    for d in reversed(devices):
        if d:
            d.stop()
    for p in procs:
        if p:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def velbrin_windows():
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    return [line.split()[0] for line in out.splitlines()
            if '"velbrin": ("velbrin' in line and "1x1" not in line and "10x10" not in line]


def origin_of(wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True, timeout=10).stdout
    geo = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(geo["X"]), int(geo["Y"])


class Device:
    """One program: its folder, bus, driver, session and window."""

    def __init__(self, name, binary, tmp, bus=None):
        self.name, self.tmp = name, tmp
        dc.private_environment(tmp)
        self.db_file = os.path.join(os.environ["XDG_DATA_HOME"], "app.velbrin.Velbrin", "lodrane.db")
        if bus:
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus
        self.driver, self.wd = dc.start_driver(tmp)
        dc.check(f"{name}: webdriver is up", dc.wait_until(lambda: self.wd.req("GET", "/status", timeout=2), 15) is not None)
        before = set(velbrin_windows())
        wk.launch(self.wd, binary)
        self.wid = dc.wait_until(lambda: next((w for w in velbrin_windows() if w not in before), None), 15)
        dc.check(f"{name}: its window is found", self.wid is not None)
        self.origin = origin_of(self.wid)

    def move_to(self, x):
        subprocess.run(["xdotool", "windowmove", "--sync", self.wid, str(x), "0"], check=True, timeout=20)
        self.origin = dc.wait_until(lambda: (lambda o: o if o[0] == x else None)(origin_of(self.wid)), 10) or origin_of(self.wid)

    def run(self, script):
        return self.wd.run(script)

    def find(self, selector, text=None, scope="body", exact=True, timeout=15):
        """A selector for the visible element, waited for; with `text`, the one of that name."""
        if text is None:
            probe = "const e = document.querySelector(%s); arguments[0](!!e && e.offsetParent !== null)" % json.dumps(selector)
            return selector if dc.wait_until(lambda: self.run(probe), timeout) else None
        return dc.wait_until(lambda: self.run(MARK % json.dumps([scope, selector, text, exact])), timeout)

    def click(self, selector, text=None, scope="body", exact=True, timeout=15):
        sel = self.find(selector, text, scope, exact, timeout)
        if not sel:
            raise RuntimeError(f"{self.name}: no {selector} {text or ''}")
        # (scrolled into view first, as a person scrolls to what they want to click)
        self.run("document.querySelector(%s).scrollIntoView({block: 'center'}); setTimeout(arguments[0], 150, true)" % json.dumps(sel))
        wk.click(self.wd, self.origin, sel)

    def button(self, text, scope=".sync-panel", timeout=15):
        self.click("button", text, scope, timeout=timeout)

    def type_into(self, selector, text):
        """Types into the field with real keys; a loaded machine may lose a key, so like a person
        who sees the field is wrong it selects all and types again (three tries)."""
        value = "arguments[0](document.querySelector(%s).value)" % json.dumps(selector)
        typed = False
        for _ in range(3):
            self.click(selector)
            wk.xdo("key", "ctrl+a")
            wk.xdo("type", "--delay", "25", text)
            if dc.wait_until(lambda: self.run(value) == text, 5):
                typed = True
                break
        dc.check(f"{self.name}: {selector} holds what was typed", typed, str(self.run(value)))

    def shows(self, selector, timeout=30):
        return self.find(selector, timeout=timeout) is not None

    def text(self, selector):
        return self.run("arguments[0]((document.querySelector(%s) || {}).innerText || '')" % json.dumps(selector))

    def shot(self, folder, step):
        try:
            png = self.wd.req("GET", f"/session/{self.wd.sid}/screenshot", timeout=30)
            with open(os.path.join(folder, f"{step}-{self.name}.png"), "wb") as f:
                f.write(base64.b64decode(png))
        except Exception as e:  # noqa: BLE001 - a missing picture is reported, not fatal
            print(f"note: no screenshot of {self.name} at {step}: {e}", flush=True)

    def open_sync(self):
        self.click('button[aria-label="settings"]')
        self.click(".shell-sidebar [role=button]", "sync")
        dc.check(f"{self.name}: the sync panel opens", self.shows(".sync-panel .tabs, .sync-panel .revoked-note"))

    def close_settings(self):
        wk.xdo("mousemove", "--sync", str(self.origin[0] + 20), str(self.origin[1] + 300))
        wk.xdo("key", "Escape")
        dc.wait_until(lambda: not self.run("arguments[0](!!document.querySelector('.sync-panel'))"), 10)

    def stop(self):
        self.wd.stop()
        dc.stop_tree(self.driver)


def digits(dev):
    got = dc.wait_until(lambda: re.sub(r"\s", "", dev.text(".sync-panel .sas")) or None, 60)
    return got or ""


def pair_by_words(a, b, relay_url, shots):
    """A sets sync up and shows its code, B joins by typing it, both confirm the six digits, and
    B ends on A's page of today."""
    # A names today's page, so that B can tell it among its own pages of the day.
    a.type_into('input[aria-label="what matters now"]', TITLE)
    wk.xdo("key", "Tab")

    # A: a new account on the relay, then its pairing code.
    a.open_sync()
    a.button("generate")
    dc.check("a: a new phrase is shown", a.shows(".sync-panel .phrase-box"))
    a.button("next")
    a.click(".sync-panel [role=radio]", "self-host", exact=False)
    a.type_into('.sync-panel input[aria-label="relay url"]', relay_url)
    a.type_into('.sync-panel input[aria-label="device label"]', "desk a")
    a.button("connect")
    dc.check("a: connected to the relay", a.shows('.sync-panel [data-step="done"]', 60), a.text(".sync-panel"))
    a.button("turn on")
    dc.check("a: sync is on", a.find("button", "pause", ".sync-panel") is not None)
    a.click(".sync-panel [role=tab]", "devices")
    a.button("start")
    dc.check("a: the pairing code is shown", a.shows(".sync-panel .words-box", 60), a.text(".sync-panel"))
    words = a.text(".sync-panel .words-box").strip()
    user_id = a.run("arguments[0]([...document.querySelectorAll('.sync-panel .kv .mono')].map((e) => e.textContent.trim()))")[1]
    dc.check("a: the words hold the token and the secret", len(words.split()) == 13, words[:9])
    a.type_into('.sync-panel input[aria-label="label for the new device (optional)"]', "desk b")
    shots("1-code")

    # B: types the relay, the user id and the words, and joins.
    b.open_sync()
    b.button("pair")
    b.type_into('.sync-panel input[aria-label="relay url"]', relay_url)
    b.type_into('.sync-panel input[aria-label="user id (shown on the other device)"]', user_id)
    b.type_into('.sync-panel input[aria-label="pairing words"]', words)
    b.type_into('.sync-panel input[aria-label="label for this device"]', "desk b")
    b.button("join")
    sas_b = digits(b)
    sas_a = digits(a)
    shots("2-digits")
    dc.check("b: six digits are shown", re.fullmatch(r"\d{6}", sas_b) is not None, b.text(".sync-panel"))
    dc.check("a and b show the same six digits", sas_a == sas_b, f"{sas_a} / {sas_b}")

    a.button("codes match")
    dc.check("a: b is in the device list", bool(dc.wait_until(lambda: "desk b" in a.run(ROWS), 60)), str(a.run(ROWS)))
    b.button("codes match")
    dc.check("b: paired", b.shows('.sync-panel [data-pairing="new_done"]', 90), b.text(".sync-panel"))
    shots("3-paired")
    b.button("close")
    if b.find("button", "resume", ".sync-panel", timeout=1):
        b.button("resume")

    # Both close their settings.
    b.close_settings()
    a.close_settings()
    # B has A's page once the first pull is in: shown, or one of the day's dots to pick.
    def on_a_page():
        if b.run(TITLE_SHOWN) == TITLE:
            return True
        dot = b.find(".rail-dot", TITLE, timeout=0.5)
        if dot:
            b.click(dot)
        return False
    dc.check("b: shows a's page of today", bool(dc.wait_until(on_a_page, 60, 0.5)), str(b.run(TITLE_SHOWN)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--relay", required=True)
    ap.add_argument("--shots", required=True)
    opts = ap.parse_args()
    binary = os.path.realpath(opts.binary)
    os.makedirs(opts.shots, exist_ok=True)

    tmp = tempfile.mkdtemp(prefix="velbrin-two-")
    relay, bus, a, b = None, None, None, None
    try:
        relay, relay_url = start_relay(opts.relay, tmp)
        dc.check("the relay listens on 127.0.0.1", bool(relay_url) and relay_url.startswith("http://127.0.0.1:"), str(relay_url))
        bus, bus_address = start_bus()
        dc.check("a second session bus is up", bus_address.startswith("unix:"), bus_address)

        a = Device("a", binary, os.path.join(tmp, "a"))
        b = Device("b", binary, os.path.join(tmp, "b"), bus_address)
        b.move_to(1600)
        dc.focus_pointer_root()
        shots = lambda step: (a.shot(opts.shots, step), b.shot(opts.shots, step))  # noqa: E731

        pair_by_words(a, b, relay_url, shots)

        # B writes on A's page of today; A's page shows it.
        line = f"written on b at {int(time.time())}"
        dc.check("b: a click puts the focus into the editor", wk.click_into_editor(b.wd, b.origin))
        wk.xdo("key", "ctrl+End")
        wk.xdo("type", "--delay", "30", line)
        dc.check("b: the keys reach the page", bool(dc.wait_until(lambda: line in b.run(EDITOR_TEXT), 15)))
        started = time.monotonic()
        seen = dc.wait_until(lambda: line in a.run(EDITOR_TEXT), 60, 0.2)
        print(f"note: a showed b's writing {time.monotonic() - started:.1f} s after the keys reached b's page", flush=True)
        shots("4-written")
        dc.check("a: today's page shows b's writing", bool(seen), a.run(EDITOR_TEXT)[-200:])

        # A revokes B; B says so.
        a.open_sync()
        a.click(".sync-panel [role=tab]", "devices")
        row = a.find(".sync-panel .device-row", "desk b", exact=False, timeout=30)
        dc.check("a: b's row is listed", row is not None)
        a.click("button", "revoke", scope=row)
        a.click(".modal-actions button", "revoke")
        dc.check("a: b leaves the device list", bool(dc.wait_until(lambda: "desk b" not in a.run(ROWS), 30)), str(a.run(ROWS)))
        pill = "const p = document.querySelector('.sync-pill'); arguments[0](p ? [p.innerText.trim(), p.title || p.getAttribute('aria-label') || ''] : null)"
        revoked = dc.wait_until(lambda: (lambda p: p if p and "revoked" in " ".join(p) else None)(b.run(pill)), 90, 0.5)
        shots("5-revoked")
        dc.check("b: its sync pill says it was revoked", bool(revoked), str(b.run(pill)))
    except Exception as e:  # noqa: BLE001 - a step that could not be taken is a failure, with pictures
        dc.check("every step could be taken", False, repr(e))
        for d in (a, b):
            if d:
                d.shot(opts.shots, "failed")
    finally:
        stop_all((a, b), (bus, relay))
        if dc.FAILURES:
            for name in ("relay.log", "a/driver.log", "b/driver.log"):
                try:
                    with open(os.path.join(tmp, name)) as f:
                        print(f"---- {name} (tail)\n" + f.read()[-3000:], flush=True)
                except OSError:
                    pass
        shutil.rmtree(tmp, ignore_errors=True)
    return dc.outcome("two windows pair by words, sync and revoke")


if __name__ == "__main__":
    sys.exit(main())
