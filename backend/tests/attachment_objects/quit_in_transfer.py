#!/usr/bin/env python3
"""The real program quits within five seconds while an attachment object is on its way in.

Run inside `xvfb-run -a dbus-run-session -- python3 quit_in_transfer.py --binary VELBRIN --device
VELBRIN_SYNC_DEVICE --relay VELBRIN_RELAY`.

- The device tool enrols a device of a new account at a real relay on 127.0.0.1 and leaves its
  database file (keys and sync settings in it).
- That file becomes the data folder of the program, pointed at a relay stand-in on 127.0.0.1 that
  answers the object download with a body it trickles out at five bytes a second (a megabyte
  would take days), and every other request with 503; the attachments table names one object that
  another device referenced and this one lacks.
- The program starts; once the stand-in sees the object download begin, the program gets SIGTERM
  (the desktop session ending) and must be gone within five seconds.
"""
import argparse
import http.server
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

LIMIT_S = 5.0


class StandIn(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.stopping = threading.Event()
        self.object_gets = 0

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _refuse(self):
        # The body is read first, or it would be taken for the next request on this connection.
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        self.send_response(503)
        self.send_header("Retry-After", "300")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if "/attachments/" not in self.path:
            return self._refuse()
        self.server.object_gets += 1
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(1 << 20))
        self.end_headers()
        try:
            while not self.server.stopping.wait(0.2):
                self.wfile.write(b"x")
                self.wfile.flush()
        except OSError:
            pass

    do_POST = do_PUT = do_DELETE = lambda self: self._refuse()


def wait_until(what, seconds, step=0.05):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        v = what()
        if v:
            return v
        time.sleep(step)
    return None


def enrolled_database(device_tool, relay_bin, tmp):
    """An enrolled device's database file, made by the device tool at a real relay."""
    log_path = os.path.join(tmp, "relay.log")
    with open(log_path, "w") as log:
        relay = subprocess.Popen([relay_bin, "--data", os.path.join(tmp, "relay"), "--listen", "127.0.0.1:0"],
                                 stdout=log, stderr=subprocess.STDOUT)
    try:
        def url():
            with open(log_path) as f:
                m = re.search(r"listening on (\S+)", f.read())
            return m.group(1) if m else None
        relay_url = wait_until(url, 20)
        if not relay_url:
            sys.exit("the relay did not start")
        folder = os.path.join(tmp, "device")
        out = subprocess.run([device_tool, "--dir", folder, "--relay", relay_url, "--seed", "7", "--init"],
                             input="quit\n", capture_output=True, text=True, timeout=120)
        if "bye" not in out.stdout:
            sys.exit("the device tool did not enrol: %s %s" % (out.stdout, out.stderr))
    finally:
        relay.terminate()
        relay.wait(10)
    return os.path.join(folder, "lodrane.db")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--device", required=True)
    ap.add_argument("--relay", required=True)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="velbrin_quit_in_transfer_")
    stand_in = StandIn()
    threading.Thread(target=stand_in.serve_forever, daemon=True).start()
    program = None
    try:
        source = enrolled_database(args.device, args.relay, tmp)
        with sqlite3.connect(source) as db:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            db.execute("UPDATE sync_state SET relay_url = ? WHERE id = 1", (stand_in.url,))
            db.execute("INSERT INTO attachments (blob_hash, filename, size_bytes, sync, has_local, created_at, "
                       "last_seen_at, object_key, object_epoch) VALUES (?, 'big.bin', ?, 1, 0, "
                       "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', ?, 0)",
                       ("a" * 64, 1 << 20, "b" * 64))
        db.close()
        data = os.path.join(tmp, "data", "app.velbrin.Velbrin")
        os.makedirs(data, mode=0o700)
        shutil.copy(source, os.path.join(data, "lodrane.db"))

        env = dict(os.environ)
        for var, name in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache"), ("HOME", "home")):
            env[var] = os.path.join(tmp, name)
            os.makedirs(env[var], exist_ok=True)
        env.pop("LOCALAPPDATA", None)
        log = open(os.path.join(tmp, "program.log"), "w")
        program = subprocess.Popen([args.binary], env=env, stdout=log, stderr=subprocess.STDOUT)
        if not wait_until(lambda: stand_in.object_gets > 0 or program.poll() is not None, 90):
            sys.exit("the program never began the object download")
        if program.poll() is not None:
            sys.exit("the program ended by itself (%s)" % program.returncode)
        time.sleep(1.0)  # a few bytes in

        asked = time.monotonic()
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(30)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - asked
        if program.poll() is None:
            sys.exit("FAIL: the program was still running %.1f s after SIGTERM, with the download in flight" % took)
        if took > LIMIT_S:
            sys.exit("FAIL: the program took %.1f s to quit with the download in flight (limit %.0f s)" % (took, LIMIT_S))
        if program.returncode != 0:
            sys.exit("FAIL: the program quit with status %s" % program.returncode)
        print("ok: quit in %.2f s with the object download in flight" % took)
    finally:
        if program and program.poll() is None:
            program.kill()
            program.wait(10)
        stand_in.stopping.set()
        stand_in.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
