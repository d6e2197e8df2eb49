#!/usr/bin/env python3
"""Three real velbrin programs keep writing through a revocation, and none of them crashes.

Run as `python3 revoke_keep_writing.py --binary PATH --relay PATH [--seconds N] [--keep DIR]`
(no xvfb-run around it: every device gets an X display of its own). Devices A, B and C are three
velbrin processes, each with its own data folder, its own Xvfb display, its own session bus and
its own WebKitWebDriver session, so that the three can be typed into at the same moment with
real X keys (xdotool, focus following the pointer). One velbrin_relay listens on 127.0.0.1 with
a port of its own choosing.

- A sets sync up (a new phrase, the relay by address); B and C pair with A (the same commands the
  sync panel calls, the six digits read from both sides);
- all three type into their page of today;
- A stops typing, revokes C in its sync panel (settings, sync, devices, revoke, confirm; or with
  `--revoke-by command`, by the command alone) and types on; A and B go on typing for
  `--seconds` (90 by default) after the revocation, while C is left alone (with `--c-writes` it
  types on too), so that C learns of it from its own worker; with `--upsets`, before the
  revocation, the relay is stopped for 15 s and started again on its address, and B is killed
  (kill -9) while it syncs and started again on its folder;
- C learns it was revoked, B receives what A sent after the revocation (under the new key), and
  every program, with its web engine processes, is still running at the end, with no sanitizer
  report, no signal, no allocator panic in what it printed and no core file.

With `--system-malloc` the web engine's own allocator hands its work to the system allocator
(the engine's `Malloc=1`, inherited by its web and network processes too). Without it those
processes, which carry no sanitizer, keep the engine's own allocator and its heap checks.
Programs, drivers, displays, buses and the relay started here are stopped here. Prints one line
per check and a last line with the verdict; exits 1 when a check failed. With `--keep DIR` the
logs of a failed run are copied there.
"""
import argparse
import base64
import ctypes
import json
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402

EDITOR_READY = ("arguments[0](!!document.querySelector('.tiptap-editor[contenteditable=\"true\"]')"
                " && !!(document.querySelector('.page-view') || {dataset: {}}).dataset.pageId)")
EDITOR_FOCUSED = "arguments[0](!!document.activeElement && !!document.activeElement.closest('.tiptap-editor'))"
EDITOR_TEXT = "arguments[0]((document.querySelector('.tiptap-editor') || {}).innerText || '')"
# The middle of the editor's last paragraph, in window coordinates.
LAST_PARAGRAPH = """
const ps = document.querySelectorAll('.tiptap-editor p');
const el = ps[ps.length - 1];
if (el) el.scrollIntoView({block: 'center'});
const r = el ? el.getBoundingClientRect() : null;
arguments[0](r ? [r.x + Math.min(r.width - 4, 40), r.y + r.height / 2] : null);
"""

# Marks the first visible element under any `scope` matching `selector` whose text (or
# aria-label) is `text` and answers a selector for it; null when there is none (yet).
MARK = """
const [scope, selector, text, exact] = %s;
const els = [...document.querySelectorAll(scope)].flatMap((root) => [...root.querySelectorAll(selector)]);
const name = (e) => (e.getAttribute('aria-label') || e.innerText || '').trim();
const el = els.find((e) => e.offsetParent !== null && (text === null || (exact ? name(e) === text : name(e).includes(text))));
const done = arguments[arguments.length - 1];
if (!el) { done(null); return; }
window.__mark = (window.__mark || 0) + 1;
el.setAttribute('data-check-mark', String(window.__mark));
el.scrollIntoView({block: 'center'});
const r = el.getBoundingClientRect();
done([`[data-check-mark="${window.__mark}"]`, r.x + r.width / 2, r.y + r.height / 2]);
"""
DEVICE_ROWS = "arguments[0]([...document.querySelectorAll('.sync-panel .device-row .row-title')].map((e) => e.innerText))"

# What a program prints when it dies of a fault, or when a sanitizer or the engine's allocator
# finds damage. A hit anywhere in a program's output fails the run.
CRASH_SIGNS = re.compile(r"ERROR: AddressSanitizer|runtime error:|ThreadSanitizer|LeakSanitizer|pas panic|"
                         r"SEGV on unknown address|Segmentation fault|AddressSanitizer:DEADLYSIGNAL|"
                         r"UndefinedBehaviorSanitizer|ASSERTION FAILED|CRASHING|Trace/breakpoint trap")

WORDS = ("river", "lantern", "quiet", "morning", "stone", "paper", "window", "garden", "letter", "winter",
         "coffee", "orbit", "harbor", "meadow", "signal", "ember", "canvas", "thread", "valley", "echo")


def set_pointer_root(display):
    """Gives the X focus of `display` to the pointer (no window manager runs there)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(display.encode())
    if not d:
        return False
    x.XSetInputFocus(d, 1, 1, 0)  # PointerRoot, RevertToPointerRoot, CurrentTime
    x.XSync(d, 0)
    x.XCloseDisplay(d)
    return True


def start_xvfb(log):
    """An Xvfb on the first free display number; answers (process, ":N")."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1400x1000x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=log, stderr=subprocess.STDOUT)
    os.close(w)
    number = b""
    with os.fdopen(r, "rb") as f:
        while not number.endswith(b"\n"):
            piece = f.read(1)
            if not piece:
                break
            number += piece
    return proc, ":" + number.decode().strip()


def start_relay(binary, tmp, listen="127.0.0.1:0"):
    """The relay on its folder in tmp; answers (process, its address once it listens)."""
    log_path = os.path.join(tmp, "relay.log")
    open(log_path, "a").write("---- start\n")
    proc = subprocess.Popen([binary, "--data", os.path.join(tmp, "relay"), "--listen", listen],
                            stdout=open(log_path, "a"), stderr=subprocess.STDOUT)

    def url():
        with open(log_path) as f:
            m = re.search(r"listening on (\S+)", f.read().rsplit("---- start\n", 1)[-1])
        return m.group(1) if m else None
    return proc, dc.wait_until(url, 60)


def stop_process(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def allow_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class Device:
    """One program with everything it runs on: folder, display, bus, driver, session."""

    def __init__(self, name, binary, root, system_malloc):
        self.name, self.binary = name, binary
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, mode=0o700)
        self.san = os.path.join(self.dir, "sanitizer")
        os.makedirs(self.san)
        self.lock = threading.Lock()  # one WebDriver request at a time per session
        self.procs = []
        self.pid = None
        self.gone_at = None
        self.lines = []  # (time typed, text)
        self.paused = threading.Event()  # set: the writer leaves the keys and the pointer alone
        self.idle = threading.Event()    # set by the writer while it is paused

        xlog = open(os.path.join(self.dir, "xvfb.log"), "w")
        xvfb, self.display = start_xvfb(xlog)
        self.procs.append(xvfb)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=xlog, text=True)
        self.procs.append(bus)
        bus_address = bus.stdout.readline().strip()

        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND"))}
        for k, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                       ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
            env[k] = os.path.join(self.dir, sub)
            os.makedirs(env[k], mode=0o700, exist_ok=True)
        env.update(HOME=self.dir, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=bus_address, GDK_BACKEND="x11",
                   GTK_A11Y="none", NO_AT_BRIDGE="1")
        env.pop("VELBRIN_DEVTOOLS", None)
        # Every fault report goes to a file; a fatal signal gets a stack from the sanitizer.
        san_common = "handle_abort=1:handle_sigill=1:handle_sigtrap=1:handle_segv=1:handle_sigbus=1:print_stacktrace=1"
        env["ASAN_OPTIONS"] = f"log_path={self.san}/asan:{san_common}:detect_leaks=0"
        env["UBSAN_OPTIONS"] = f"log_path={self.san}/ubsan:print_stacktrace=1"
        if system_malloc:
            env["Malloc"] = "1"
        self.env = env
        self.db_file = os.path.join(env["XDG_DATA_HOME"], "app.velbrin.Velbrin", "lodrane.db")

        port = dc.free_port()
        self.driver_log = os.path.join(self.dir, "driver.log")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, cwd=self.dir,
                                       stdout=open(self.driver_log, "w"), stderr=subprocess.STDOUT,
                                       preexec_fn=allow_core_files)
        self.wd = dc.WebDriver(port)

    # ---- starting ----

    launch_error = ""

    def launch_or_note(self):
        try:
            self.launch()
        except Exception as e:  # noqa: BLE001 - raised again by the caller, with the device's name
            self.launch_error = f"{self.name}: {e!r}"

    def launch(self):
        dc.check(f"{self.name}: webdriver is up", dc.wait_until(lambda: self.wd.req("GET", "/status", timeout=2), 15) is not None)
        # (a sanitizer build on a loaded machine may take a minute to show its window)
        caps = {"capabilities": {"alwaysMatch": {"pageLoadStrategy": "none",
                                                 "webkitgtk:browserOptions": {"binary": self.binary, "args": []}}}}
        self.wd.sid = self.wd.req("POST", "/session", caps, timeout=180)["sessionId"]
        self.pid = dc.wait_until(self._program_pid, 15)
        dc.check(f"{self.name}: the program runs", self.pid is not None)
        dc.check(f"{self.name}: the window shows the app's page",
                 bool(dc.wait_until(lambda: str(self.wd.url()).startswith("velbrin://app/"), 60)))
        dc.wait_until(lambda: self.run("arguments[0](!!document.querySelector('#app main.app-shell'))"), 60)
        if not self.invoke("check_onboarding_complete").get("value"):
            self.invoke("mark_onboarding_complete")
            self.run("location.reload(); arguments[0](true)")
            dc.wait_for_page(self.wd, "velbrin://app/", 30)
        dc.check(f"{self.name}: the editor is ready", bool(dc.wait_until(lambda: self.run(EDITOR_READY), 60)))
        wid = dc.wait_until(self._window_id, 15)
        dc.check(f"{self.name}: its window is found", wid is not None)
        out = self.xdo_out("getwindowgeometry", "--shell", wid)
        geo = dict(line.split("=", 1) for line in out.split() if "=" in line)
        self.origin = (int(geo["X"]), int(geo["Y"]))
        set_pointer_root(self.display)
        self.helpers = self.engine_processes()

    def kill_and_start_again(self):
        """kill -9 of the program (its driver stays), then a new session on the same folder."""
        os.kill(self.pid, signal.SIGKILL)
        dc.wait_until(lambda: not self.alive(), 15)
        try:
            with self.lock:
                self.wd.stop()
        except Exception:  # noqa: BLE001 - the session died with its program
            pass
        self.wd.sid = None
        self.launch()

    def _program_pid(self):
        for pid in dc.descendants(self.driver.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == self.binary:
                    return pid
            except OSError:
                pass
        return None

    def engine_processes(self):
        """The pids of the web engine's helper processes below the program (web and network)."""
        out = set()
        for pid in dc.descendants(self.pid) if self.pid else []:
            try:
                exe = os.path.basename(os.path.realpath(f"/proc/{pid}/exe"))
            except OSError:
                continue
            if exe.startswith("WebKit"):
                out.add((pid, exe))
        return out

    def _window_id(self):
        out = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True, text=True,
                             timeout=10).stdout
        for line in out.splitlines():
            if '"velbrin": ("velbrin' in line and "1x1" not in line and "10x10" not in line:
                return line.split()[0]
        return None

    # ---- talking to it ----

    def run(self, script, timeout=10):
        with self.lock:
            return self.wd.run(script, timeout=timeout)

    def invoke(self, cmd, args=None, timeout=20):
        with self.lock:
            return dc.send(self.wd, {"v": 1, "kind": "invoke", "cmd": cmd, "args": args or {}}, timeout=timeout)

    def value(self, cmd, args=None, timeout=20):
        """The command's value; a rejected or failed command raises with its text."""
        r = self.invoke(cmd, args, timeout)
        if not isinstance(r, dict) or not r.get("ok"):
            raise RuntimeError(f"{self.name}: {cmd} failed: {r}")
        return r.get("value")

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=60)

    def xdo_out(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, check=True,
                              timeout=20).stdout

    def alive(self):
        if self.pid is None:
            return False
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    # ---- clicking ----

    def find(self, selector, text=None, scope="body", exact=True, timeout=30):
        """[a selector for the visible element (of that name, with `text`), x, y], waited for."""
        got = dc.wait_until(lambda: self.run(MARK % json.dumps([scope, selector, text, exact])), timeout, 0.3)
        if not got:
            self.shot(f"no-{re.sub(r'[^a-z]+', '-', (text or selector).lower())}")
            raise RuntimeError(f"{self.name}: no {selector} {text or ''}")
        return got

    def shot(self, step):
        """A picture of the window into the device's folder (kept with the logs of a failed run)."""
        try:
            with self.lock:
                png = self.wd.req("GET", f"/session/{self.wd.sid}/screenshot", timeout=30)
            with open(os.path.join(self.dir, f"{step}.png"), "wb") as f:
                f.write(base64.b64decode(png))
        except Exception as e:  # noqa: BLE001 - a missing picture is reported, not fatal
            print(f"note: no screenshot of {self.name} at {step}: {e!r}", flush=True)

    def click(self, selector, text=None, scope="body", exact=True, timeout=30):
        """A real click on the visible element (of that name, with `text`), waited for and
        clicked once it rests (a panel that slides in, a row that grows a column)."""
        got = self.find(selector, text, scope, exact, timeout)
        for _ in range(20):
            time.sleep(0.15)
            now = self.find(selector, text, scope, exact, 5)
            if [round(v) for v in now[1:]] == [round(v) for v in got[1:]]:
                break
            got = now
        self.xdo("mousemove", "--sync", str(int(self.origin[0] + got[1])), str(int(self.origin[1] + got[2])), "click", "1")
        return got[0]

    def revoke_in_panel(self, label):
        """Settings, sync, devices: revoke the device of that label and confirm, then close.
        Answers the moment of the confirming click, and whether the row left the list."""
        began = time.monotonic()
        steps = []

        def step(what):
            steps.append(f"{what} {time.monotonic() - began:.0f} s")
        self.click('button[aria-label="settings"]')
        step("settings")
        self.click(".shell-sidebar [role=button]", "sync")
        step("sync")
        self.click(".sync-panel [role=tab]", "devices")
        step("devices")
        # The settings are a dialog themselves: the confirmation is the second one open. A list
        # that refreshes under the pointer may take the confirmation away: then, as a person
        # would, click again.
        modal_open = "arguments[0](document.querySelectorAll('.modal-root').length > 1)"
        gone, confirmed = False, None
        for _ in range(3):
            try:
                row = self.find(".sync-panel .device-row", label, exact=False, timeout=60)[0]
                step("row")
                self.click("button", "revoke", scope=row)
                if not dc.wait_until(lambda: self.run(modal_open), 5, 0.2):
                    continue
                step("revoke")
                self.click(".modal-actions button", "revoke", timeout=10)
                confirmed = time.monotonic()
                step("confirm")
            except RuntimeError as e:
                print(f"note: {self.name}: {e}; again", flush=True)
                continue
            gone = bool(dc.wait_until(lambda: label not in " ".join(self.run(DEVICE_ROWS)), 90, 0.5))
            if gone:
                break
        print(f"note: {self.name}: revoked in the panel ({', '.join(steps)})", flush=True)
        if not gone:
            self.shot("revoked-row-stays")
        self.xdo("mousemove", "--sync", str(self.origin[0] + 20), str(self.origin[1] + 300))
        self.xdo("key", "Escape")
        dc.wait_until(lambda: not self.run("arguments[0](!!document.querySelector('.sync-panel'))"), 10)
        return confirmed or time.monotonic(), gone

    # ---- writing ----

    def focus_editor(self):
        """A real click into the end of the editor's last paragraph, until the editor has the focus."""
        for _ in range(5):
            if self.run(EDITOR_FOCUSED):
                return True
            at = self.run(LAST_PARAGRAPH)
            if at:
                self.xdo("mousemove", "--sync", str(int(self.origin[0] + at[0])), str(int(self.origin[1] + at[1])),
                         "click", "1")
                self.xdo("key", "ctrl+End")
            time.sleep(0.3)
        return bool(self.run(EDITOR_FOCUSED))

    def write(self, stop, rng):
        """Types sentences with real keys until `stop` is set; each sentence carries a marker."""
        n = 0
        while not stop.is_set():
            if self.paused.is_set():
                self.idle.set()
                time.sleep(0.2)
                continue
            self.idle.clear()
            if not self.alive():
                break
            try:
                if not self.focus_editor():
                    time.sleep(0.5)
                    continue
                n += 1
                marker = f"{self.name}{n:04d}"
                text = marker + " " + " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 8)))
                self.xdo("type", "--delay", str(rng.randint(15, 45)), text)
                self.lines.append((time.monotonic(), marker))
                if rng.random() < 0.4:
                    self.xdo("key", "Return")
                time.sleep(rng.uniform(0.2, 1.5))
            except Exception as e:  # noqa: BLE001 - a busy page misses a turn; a dead program ends the loop
                if not self.alive():
                    break
                print(f"note: {self.name}: a writing turn failed: {e!r}", flush=True)
                time.sleep(1)

    # ---- ending ----

    def output(self):
        try:
            with open(self.driver_log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def reports(self):
        return sorted(os.listdir(self.san))

    def stop(self):
        try:
            with self.lock:
                self.wd.stop()
        except Exception:  # noqa: BLE001
            pass
        dc.stop_tree(self.driver)
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def pair(a, x, label):
    """X joins A's account: code from A, join on X, the six digits on both, confirm on A, then X."""
    start = a.value("pair_existing_start", {"ttlSeconds": 900})
    joined = x.value("pair_new_join", {"qrPayload": start["qr_payload"]}, timeout=60)
    seen = a.value("pair_existing_fetch_sas", {"pairToken": start["pair_token"], "attempts": 40}, timeout=90)
    dc.check(f"{x.name}: both sides show the same six digits",
             re.fullmatch(r"\d{6}", joined["sas"] or "") is not None and joined["sas"] == seen["sas"],
             f"{joined['sas']} / {seen['sas']}")
    a.value("pair_existing_confirm", {"pairToken": start["pair_token"], "ephemeralPubB64": seen["ephemeral_pub_b64"],
                                      "newDeviceLabel": label}, timeout=60)
    done = x.value("pair_new_complete", {"qrPayload": start["qr_payload"], "deviceLabel": label, "pollAttempts": 120},
                   timeout=150)
    status = x.value("sync_status")
    if not status.get("enabled"):
        x.value("sync_resume")
    return done["device_id"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--relay", required=True)
    ap.add_argument("--seconds", type=int, default=90, help="how long all three keep writing after the revocation")
    ap.add_argument("--before", type=int, default=20, help="how long all three write before it")
    ap.add_argument("--keep", help="a folder that receives the logs of a failed run")
    ap.add_argument("--system-malloc", action="store_true", help="the web engine allocates through the system allocator")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--revoke-by", choices=("panel", "command"), default="panel",
                    help="revoke with clicks in A's sync panel, or by the command alone")
    ap.add_argument("--upsets", action="store_true",
                    help="before the revocation, stop and start the relay again and kill -9 B while it syncs")
    ap.add_argument("--c-writes", action="store_true",
                    help="C goes on typing after the revocation (by default it stays untouched from then on)")
    opts = ap.parse_args()
    binary = os.path.realpath(opts.binary)
    seed = opts.seed if opts.seed is not None else random.randrange(1 << 30)
    print(f"note: seed {seed}", flush=True)
    began = time.monotonic()

    tmp = tempfile.mkdtemp(prefix="velbrin-revoke-")
    relay, devices, writers = None, [], []
    stop = threading.Event()
    try:
        relay, relay_url = start_relay(opts.relay, tmp)
        dc.check("the relay listens on 127.0.0.1", bool(relay_url) and relay_url.startswith("http://127.0.0.1:"), str(relay_url))
        for name in ("a", "b", "c"):
            devices.append(Device(name, binary, tmp, opts.system_malloc))
        a, b, c = devices
        launches = [threading.Thread(target=d.launch_or_note) for d in devices]
        for t in launches:
            t.start()
        for t in launches:
            t.join()
        if any(d.launch_error for d in devices):
            raise RuntimeError("a program did not start: " + "; ".join(d.launch_error for d in devices if d.launch_error))

        # A: a new account on the relay, sync on; B and C pair with it.
        phrase = a.value("sync_generate_phrase")
        a.value("sync_init", {"phrase": phrase, "relayUrl": relay_url, "deviceLabel": "desk a"}, timeout=60)
        a.value("sync_set_enabled", {"enabled": True})
        pair(a, b, "desk b")
        c_id = pair(a, c, "desk c")
        listed = [d["label"] for d in a.value("sync_list_devices") if not d.get("revoked_at")]
        dc.check("a: b and c are in the device list", "desk b" in listed and "desk c" in listed, str(listed))
        print(f"note: set-up took {time.monotonic() - began:.0f} s", flush=True)

        # All three write; A revokes C in the middle of it.
        for i, d in enumerate(devices):
            t = threading.Thread(target=d.write, args=(stop, random.Random(seed + i)), daemon=True)
            t.start()
            writers.append(t)
        time.sleep(opts.before)
        if opts.upsets:
            # What a day of use brings before it: the relay goes away for a while and comes back
            # on its address, and B is killed while it syncs and started again.
            stop_process(relay)
            time.sleep(15)
            relay, again = start_relay(opts.relay, tmp, relay_url.split("//", 1)[1])
            dc.check("the relay listens again on its address", again == relay_url, str(again))
            time.sleep(10)
            b.paused.set()
            b.idle.wait(60)
            b.kill_and_start_again()
            b.paused.clear()
            time.sleep(opts.before)
        if not opts.c_writes:
            # The person on C has left it: only the worker's own tick can learn of the revocation.
            c.paused.set()
        if opts.revoke_by == "panel":
            # As a person does it: A stops typing, revokes C in the sync panel, and types on.
            a.paused.set()
            a.idle.wait(60)
            revoked_at, gone = a.revoke_in_panel("desk c")
            revoked_wall = time.time() - (time.monotonic() - revoked_at)
            dc.check("a: c leaves the device list after its revocation in the panel", gone)
            a.paused.clear()
        else:
            revoked_at, revoked_wall = time.monotonic(), time.time()
            a.value("sync_revoke_device", {"targetDeviceId": c_id}, timeout=90)
        print(f"note: the revocation took {time.monotonic() - revoked_at:.1f} s", flush=True)
        c_told = None
        while time.monotonic() - revoked_at < opts.seconds:
            for d in devices:
                if d.gone_at is None and not d.alive():
                    d.gone_at = time.monotonic() - revoked_at
                    print(f"note: {d.name} ended {d.gone_at:.0f} s after the revocation", flush=True)
            if all(d.gone_at is not None for d in devices):
                break
            if c_told is None and c.alive():
                try:
                    if c.value("sync_status", timeout=10).get("revoked"):
                        c_told = time.monotonic() - revoked_at
                except Exception:  # noqa: BLE001 - a busy page answers next time
                    pass
            time.sleep(1)
        stop.set()
        for t in writers:
            t.join(timeout=60)

        for d in devices:
            dc.check(f"{d.name}: still running {opts.seconds} s after the revocation", d.alive(),
                     f"ended after {d.gone_at:.0f} s" if d.gone_at is not None else "")
            lost = sorted(exe for pid, exe in d.helpers - d.engine_processes())
            dc.check(f"{d.name}: its web engine processes are the ones it started with", not lost, ", ".join(lost))
        dc.check("c: learns that it was revoked", c_told is not None)
        if c_told is not None:
            print(f"note: c knew it was revoked {c_told:.0f} s after the revocation", flush=True)
        typed = {d.name: len(d.lines) for d in devices}
        print(f"note: sentences typed {typed}", flush=True)
        dc.check("every device typed during the run", all(n > 0 for n in typed.values()), str(typed))
        # Sync between A and B goes on across the rotation: B opens and records operations that
        # A sent well after the revocation (sealed under the new key). (Whether they merge into
        # a page B shows is not this scenario's question.)
        if a.alive() and b.alive():
            a_id = a.value("sync_status")["device_id"]
            since_ms = int(revoked_wall * 1000) + 10_000
            late = "SELECT COUNT(*) FROM op_log WHERE state = 'received' AND device_id = ? AND created_at > ?"
            got = dc.wait_until(lambda: dc.rows(b.db_file, late, (a_id, since_ms))[0][0], 60, 1)
            dc.check("b: receives what a sent after the revocation", bool(got))
    except Exception as e:  # noqa: BLE001 - a step that could not be taken is a failure
        dc.check("every step could be taken", False, repr(e))
        traceback.print_exc()
    finally:
        stop.set()
        for d in reversed(devices):
            d.stop()
        if relay:
            relay.terminate()
            try:
                relay.wait(timeout=10)
            except subprocess.TimeoutExpired:
                relay.kill()
        for d in devices:
            out = d.output()
            signs = sorted(set(CRASH_SIGNS.findall(out)))
            dc.check(f"{d.name}: printed no fault", not signs, ", ".join(signs))
            reports = d.reports()
            dc.check(f"{d.name}: left no sanitizer report", not reports, ", ".join(reports))
            for r in reports:
                with open(os.path.join(d.san, r), errors="replace") as f:
                    print(f"---- {d.name}/{r}\n" + f.read()[:12000], flush=True)
            if signs:
                at = CRASH_SIGNS.search(out).start()
                print(f"---- {d.name}/driver.log at the fault\n" + out[max(0, at - 3000):at + 9000], flush=True)
            cores = [f for f in os.listdir(d.dir) if f.startswith("core")]
            dc.check(f"{d.name}: left no core file", not cores, ", ".join(cores))
        if dc.FAILURES and opts.keep:
            os.makedirs(opts.keep, exist_ok=True)
            for d in devices:
                dest = os.path.join(opts.keep, d.name)
                os.makedirs(dest, exist_ok=True)
                pictures = [f for f in os.listdir(d.dir) if f.endswith(".png")]
                for f in ["driver.log", *pictures, *(os.path.join("sanitizer", r) for r in d.reports())]:
                    try:
                        shutil.copy(os.path.join(d.dir, f), dest)
                    except OSError:
                        pass
                logs = os.path.join(d.env["XDG_DATA_HOME"], "app.velbrin.Velbrin", "logs")
                if os.path.isdir(logs):
                    shutil.copytree(logs, os.path.join(dest, "logs"), dirs_exist_ok=True)
            try:
                shutil.copy(os.path.join(tmp, "relay.log"), opts.keep)
            except OSError:
                pass
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"note: the run took {time.monotonic() - began:.0f} s", flush=True)
    return dc.outcome("three programs kept writing through a revocation")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
