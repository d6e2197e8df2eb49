#!/usr/bin/env python3
"""Checks of the real velbrin program under Xvfb, driven by Debian's WebKitWebDriver.

Run inside `xvfb-run -a dbus-run-session -- python3 desktop_checks.py --binary PATH`, which gives
the program its own X display and session bus. Every wait is bounded; every process started here
is stopped here. The page in the window may be the front end's build or the shell's stand-in:
the checks speak the bridge directly and never depend on the page's own code.
"""
import argparse
import ctypes
import http.server
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

FAILURES = []


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + (f"  [{detail}]" if detail and not cond else ""), flush=True)
    if not cond:
        FAILURES.append(name)


def descendants(pid):
    """Every process below `pid` (read from /proc), children first found first."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        kids = parents.get(todo.pop(), [])
        out.extend(kids)
        todo.extend(kids)
    return out


def stop_tree(proc):
    """Stops a process started here and everything it started (the driver's program)."""
    for pid in reversed(descendants(proc.pid)):
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_page(wd, prefix, timeout):
    """Waits until the document that runs scripts is the loaded page under `prefix`.

    The driver's URL is the one being loaded, and until it commits scripts still run in the
    window's first, empty document, whose readyState is "complete" too: a message sent from there
    reaches the program, but its answer is lost when the page commits and the driver sends the
    script again. So both are read from inside the page.
    """
    probe = "arguments[0](location.href.startsWith(%s) && document.readyState === 'complete')" % json.dumps(prefix)
    return wait_until(lambda: wd.run(probe), timeout)


def rows(db_file, sql, args=()):
    """Rows of a query on the program's database file, opened read-only beside the running program."""
    con = sqlite3.connect(f"file:{db_file}?mode=ro", uri=True, timeout=5)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def pin_ids_in(content_json):
    """The pin ids a page's blocks carry, in document order (references to pins left out)."""
    out = []

    def walk(n):
        if isinstance(n, dict):
            pin = (n.get("attrs") or {}).get("pinId")
            if pin and n.get("type") != "pinRef":
                out.append(pin)
            for c in n.get("content") or []:
                walk(c)
    walk(json.loads(content_json or "{}"))
    return out


def safe(fn):
    """fn, answering None while the file is busy or not yet readable."""
    def run():
        try:
            return fn()
        except sqlite3.Error:
            return None
    return run


def wait_until(fn, timeout=15.0, step=0.1):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # noqa: BLE001 - a probe that is not ready yet
            last = e
        time.sleep(step)
    return None


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def req(self, method, path, body=None, timeout=20):
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request(self.base + path, data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(r, timeout=timeout) as resp:
            return json.loads(resp.read() or b"{}").get("value")

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "pageLoadStrategy": "none",
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        v = self.req("POST", "/session", caps, timeout=40)
        self.sid = v["sessionId"]

    def run(self, script, timeout=10):
        """Runs an async script; `done(x)` is the last argument.

        While a new document commits the driver briefly answers 404 (no browsing context to run
        in); the script did not run then, so it is sent again, for at most five seconds.
        """
        end = time.monotonic() + 5
        while True:
            try:
                return self.req("POST", f"/session/{self.sid}/execute/async",
                                {"script": script, "args": []}, timeout=timeout + 5)
            except urllib.error.HTTPError as e:
                if e.code != 404 or time.monotonic() > end:
                    raise
                time.sleep(0.1)

    def url(self):
        return self.req("GET", f"/session/{self.sid}/url")

    def navigate(self, url):
        try:
            self.req("POST", f"/session/{self.sid}/url", {"url": url}, timeout=10)
        except Exception:  # noqa: BLE001 - a refused navigation may end the request with an error
            pass

    def stop(self):
        if self.sid:
            try:
                self.req("DELETE", f"/session/{self.sid}", timeout=10)
            except Exception:  # noqa: BLE001
                pass


# The shell hands every reply over as the rejection message of the page's promise (a string
# crosses the web engine as it is): velbrinReply(promise) gives the reply object, and rejects with
# the text of anything else rejected.
REPLY = """
const velbrinReply = (p) => p.then(
  (r) => (typeof r === 'string' ? JSON.parse(r) : r),
  (e) => {
    const t = String(e && e.message !== undefined ? e.message : e);
    if (t.startsWith('{')) return JSON.parse(t);
    throw t;
  });
"""

# One bridge message from the page, answered as the reply object, or {"rejected": text}.
SEND = REPLY + """
const done = arguments[arguments.length - 1];
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velbrin;
if (!h) { done({nobridge: true}); return; }
velbrinReply(h.postMessage(JSON.stringify(%s))).then((r) => done(r), (t) => done({rejected: String(t)}));
"""

# Records every take_desktop_actions answer the page receives, whoever asked for it, so the queue
# can be checked even while the front end drains it itself.
SPY = REPLY + """
const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.velbrin;
if (!window.__taken) {
  window.__taken = [];
  const orig = h.postMessage.bind(h);
  h.postMessage = (text) => {
    const answer = orig(text);
    velbrinReply(answer).then((v) => {
      try {
        const m = JSON.parse(text);
        if (m.kind === 'invoke' && m.cmd === 'take_desktop_actions' && v.ok) window.__taken.push(...v.value);
      } catch (e) {}
    }, () => {});
    return answer;
  };
}
done(true);
"""


def send(wd, msg, timeout=10):
    return wd.run(SEND % json.dumps(msg), timeout=timeout)


def invoke(wd, cmd, args=None):
    return send(wd, {"v": 1, "kind": "invoke", "cmd": cmd, "args": args or {}})


def taken_kinds(wd):
    own = invoke(wd, "take_desktop_actions")
    seen = wd.run("arguments[arguments.length-1](window.__taken || [])")
    return seen + (own.get("value") or [])


def window_id():
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    for line in out.splitlines():
        # The main window's title is the product name; the class names follow the program file's
        # name (velbrin or velbrin_standin).
        if '"velbrin": ("velbrin' in line and "1x1" not in line and "10x10" not in line:
            return line.split()[0]
    return None


def map_state(wid):
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
    for line in out.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return ""


def focus_pointer_root():
    """Gives the X focus back to the root window (focus follows the pointer, as with no manager)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(None)
    x.XSetInputFocus(d, 1, 1, 0)  # PointerRoot, RevertToPointerRoot, CurrentTime
    x.XSync(d, 0)
    x.XCloseDisplay(d)


class KeyGrabber:
    """Another X client holding a key combination (XGrabKey on the root window)."""

    def __init__(self, keysym_name, mods):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.d = x.XOpenDisplay(None)
        root = x.XDefaultRootWindow(self.d)
        code = x.XKeysymToKeycode(self.d, x.XStringToKeysym(keysym_name.encode()))
        # Grab with and without the lock modifiers, as grabbing programs do.
        for extra in (0, 2, 16, 18):
            x.XGrabKey(self.d, code, mods | extra, root, 1, 1, 1)
        x.XSync(self.d, 0)

    def close(self):
        self.x.XCloseDisplay(self.d)


def start_driver(tmp):
    """Starts WebKitWebDriver on a free port, its log in tmp; answers (process, client)."""
    wd_port = free_port()
    driver_log = open(os.path.join(tmp, "driver.log"), "w")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={wd_port}"], stdout=driver_log, stderr=subprocess.STDOUT)
    return driver, WebDriver(wd_port)


def private_environment(tmp):
    """Points HOME and every XDG folder of this process (and what it starts) into `tmp`."""
    env = os.environ
    for k, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                   ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        env[k] = os.path.join(tmp, sub)
        os.makedirs(env[k], mode=0o700, exist_ok=True)
    env["HOME"] = tmp
    env["GTK_A11Y"] = "none"
    env["NO_AT_BRIDGE"] = "1"
    env["GDK_BACKEND"] = "x11"
    env.pop("VELBRIN_DEVTOOLS", None)
    return env


def clean_up(tmp):
    """Keeps the driver log of a failed run when VELBRIN_KEEP_LOGS names a place, then removes tmp."""
    if FAILURES and os.environ.get("VELBRIN_KEEP_LOGS"):
        shutil.copy(os.path.join(tmp, "driver.log"), os.environ["VELBRIN_KEEP_LOGS"])
    shutil.rmtree(tmp, ignore_errors=True)


def outcome(success_text):
    """Prints the run's verdict and answers the exit code."""
    print(f"{len(FAILURES)} failure(s)" if FAILURES else success_text, flush=True)
    return 1 if FAILURES else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    opts = ap.parse_args()
    binary = os.path.abspath(opts.binary)

    tmp = tempfile.mkdtemp(prefix="velbrin-desktop-")
    env = private_environment(tmp)

    procs = []
    server = None
    driver, wd = start_driver(tmp)
    procs.append(driver)
    try:
        # A command line the program does not understand ends at once, before any hand-off.
        r = subprocess.run([binary, "--foo"], capture_output=True, text=True, timeout=20)
        check("unknown argument: exit code 2", r.returncode == 2, str(r.returncode))
        check("unknown argument: usage on standard error",
              r.stderr.startswith("velbrin: not understood: --foo\nusage: velbrin [--toggle"), r.stderr)

        check("webdriver is up", wait_until(lambda: wd.req("GET", "/status", timeout=2), 15) is not None)
        wd.start(binary)
        on_app = wait_for_page(wd, "velbrin://app/", 30)
        check("the window shows the app's page", bool(on_app), str(wd.url()))

        # Invoke and reply; a failure's text arrives unchanged as the rejection text.
        r = invoke(wd, "get_global_shortcut")
        check("invoke answers its value", r == {"ok": True, "value": {"value": "super+shift+w", "reason": None}}, str(r))
        r = invoke(wd, "set_start_at_login", {})
        check("missing argument is the rejection text",
              r == {"ok": False, "error": "invalid args `enabled` for command `set_start_at_login`: "
                                          "command set_start_at_login missing required key enabled"}, str(r))
        r = invoke(wd, "set_start_at_login", {"enabled": "true"})
        check("wrong type is the rejection text",
              r.get("error") == "invalid args `enabled` for command `set_start_at_login`: "
                                "invalid type: string \"true\", expected a boolean", str(r))
        r = invoke(wd, "no_such_command")
        check("unknown command is refused by name", r == {"ok": False, "error": "command no_such_command not found"}, str(r))

        # Start at login: the entry the program writes passes desktop-file-validate.
        r = invoke(wd, "set_start_at_login", {"enabled": True})
        entry = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "app.velbrin.Velbrin.desktop")
        check("start at login on", r == {"ok": True, "value": True} and os.path.exists(entry), str(r))
        if os.path.exists(entry):
            v = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=20)
            check("login entry validates", v.returncode == 0, v.stdout + v.stderr)
            check("login entry starts hidden", f'Exec="{binary}" --hidden' in open(entry).read())
        r = invoke(wd, "get_start_at_login")
        check("get_start_at_login reads it", r == {"ok": True, "value": True}, str(r))
        r = invoke(wd, "set_start_at_login", {"enabled": False})
        check("start at login off", r == {"ok": True, "value": False} and not os.path.exists(entry), str(r))

        # Events: a listener's poll is answered when a second launch queues an action.
        wd.run(SPY)
        check("listen", send(wd, {"v": 1, "kind": "listen", "event": "desktop://actions"}) == {"ok": True, "value": None})
        wd.run(REPLY + """
          const done = arguments[arguments.length - 1];
          window.__events = [];
          velbrinReply(window.webkit.messageHandlers.velbrin.postMessage(JSON.stringify({v:1, kind:'poll'}))).then((v) => {
            window.__events.push(...((v.value && v.value.events) || []).map((e) => e.event));
          });
          done(true);""")
        second = subprocess.run([binary, "--new-page"], capture_output=True, text=True, timeout=20)
        check("second launch hands off and ends with 0", second.returncode == 0, second.stderr[-500:])
        got = wait_until(lambda: "desktop://actions" in wd.run("arguments[0](window.__events)"), 10)
        check("event reaches the listener", bool(got))
        kinds = wait_until(lambda: [a for a in taken_kinds(wd) if a.get("kind") == "new-page"], 10)
        check("second launch's argv reached the queue", bool(kinds))

        r = subprocess.run([binary, "--bar"], capture_output=True, text=True, timeout=20)
        check("unknown argument exits 2 while an instance runs", r.returncode == 2, str(r.returncode))

        # velbrin:// links through the .desktop file and xdg-open.
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        src = os.path.join(os.path.dirname(__file__), "..", "..", "config", "app.velbrin.Velbrin.desktop")
        text = open(src).read().replace("Exec=velbrin %u", f"Exec={binary} %u")
        open(os.path.join(apps, "app.velbrin.Velbrin.desktop"), "w").write(text)
        subprocess.run(["xdg-mime", "default", "app.velbrin.Velbrin.desktop", "x-scheme-handler/velbrin"],
                       timeout=20, check=False)
        subprocess.run(["xdg-open", "velbrin://today"], timeout=30, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        today = wait_until(lambda: [a for a in taken_kinds(wd) if a.get("kind") == "today"], 15)
        check("xdg-open velbrin://today ends with a today action in the queue", bool(today))

        # The window: its size and no native decorations.
        wid = wait_until(window_id, 10)
        check("main window exists on the display", wid is not None)
        if wid:
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
            check("window is 1200x820", "Width: 1200" in info and "Height: 820" in info, info)
            hints = subprocess.run(["xprop", "-id", wid, "_MOTIF_WM_HINTS"], capture_output=True, text=True, timeout=10).stdout
            fields = [f.strip() for f in hints.split("=", 1)[-1].split(",")] if "=" in hints else []
            check("window asks for no decorations",
                  len(fields) >= 3 and int(fields[0], 16) & 2 and int(fields[2], 16) == 0, hints)

        # Global shortcut. With no window manager, whether GTK counts the window as focused is not
        # under the check's control, so the focus-dependent half of the toggle is driven through a
        # second launch with --toggle (the function the shortcut calls) until it hides the window:
        # a toggle of an unfocused window brings it forward and focuses it, so the next one hides
        # it. The key press is then checked where the outcome does not depend on focus: a hidden
        # window is shown.
        if wid:
            def press():
                subprocess.run(["xdotool", "key", "super+shift+w"], timeout=10, check=False)

            def toggle_hides():
                subprocess.run([binary, "--toggle"], capture_output=True, timeout=20)
                return map_state(wid) == "IsUnMapped"

            check("--toggle hides the focused window", bool(wait_until(toggle_hides, 10, 0.2)), map_state(wid))
            press()
            check("super+shift+w shows the hidden window",
                  bool(wait_until(lambda: map_state(wid) == "IsViewable", 5)), map_state(wid))
            # Focus on the root (the pointer parked off the window): a press brings the window
            # forward and never hides it. Two round trips through the program's main loop let a
            # wrong hide show before the window is looked at.
            subprocess.run(["xdotool", "mousemove", "1915", "1075"], timeout=10, check=False)
            focus_pointer_root()
            press()
            invoke(wd, "get_global_shortcut")
            invoke(wd, "get_global_shortcut")
            check("super+shift+w on an unfocused window keeps it shown", map_state(wid) == "IsViewable", map_state(wid))

        grabber = KeyGrabber("k", 4 | 8)  # ctrl+alt+k held by another X client
        try:
            r = invoke(wd, "set_global_shortcut", {"accel": "Ctrl+Alt+K"})
            err = r.get("error", "")
            check("a held combination keeps the previous shortcut",
                  err.startswith("ctrl+alt+k is already used by something else (") and err.endswith("; super+shift+w is kept"), str(r))
        finally:
            grabber.close()
        r = invoke(wd, "set_global_shortcut", {"accel": "banana"})
        check("not a shortcut", r.get("error", "").startswith("banana is already used by something else (not a shortcut: "), str(r))

        # file:// is refused: the window stays on the app's page.
        wd.navigate("file:///etc/hostname")
        time.sleep(1.0)
        check("file:// navigation is refused", str(wd.url()).startswith("velbrin://app/"), str(wd.url()))

        # A page of another origin gets no bridge.
        site = tempfile.mkdtemp(dir=tmp)
        open(os.path.join(site, "index.html"), "w").write("<!doctype html><title>elsewhere</title><p>elsewhere</p>")
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=site, **k)  # noqa: E731
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
        wd.navigate(url)
        on_http = wait_until(lambda: str(wd.url()).startswith("http://127.0.0.1"), 10)
        check("driver loaded an http page", bool(on_http), str(wd.url()))
        if on_http:
            wait_for_page(wd, "http://127.0.0.1", 10)
            r = invoke(wd, "set_start_at_login", {"enabled": True})
            check("http page: invoke gets no answer",
                  r.get("nobridge") or r.get("rejected") == "not a host", str(r))
            check("http page: the command did not run", not os.path.exists(entry))
        wd.navigate("velbrin://app/index.html")
        back = wait_for_page(wd, "velbrin://app/", 10)
        r = invoke(wd, "get_start_at_login") if back else {}
        check("back on the app's page the bridge answers again", r == {"ok": True, "value": False}, str(r))
    finally:
        wd.stop()
        if server:
            server.shutdown()
        # The program started by the driver ends with the session; whatever still runs below the
        # driver is stopped with it.
        for p in procs:
            stop_tree(p)
        clean_up(tmp)
    return outcome("all desktop checks passed")


if __name__ == "__main__":
    sys.exit(main())
