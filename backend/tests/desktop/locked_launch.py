#!/usr/bin/env python3
"""A launch that finds the database file encrypted and its key gone, then an unlock.

Run inside `xvfb-run -a dbus-run-session -- python3 locked_launch.py --binary PATH`. A first
launch creates the database, whose stored clock is then set an hour ahead of the wall clock (as
after stamps received from a device whose clock runs ahead). The next launch encrypts it through
the bridge and empties it, which also drops the markers of the search-index upgrade and of the
operation-log backfill, and records one setting; no key is kept (there is no credential store to
seal it with), and the key folder is removed all the same. The last launch
must stand in with a read-only database, report why, and, once `unlock` accepted the passphrase,
stamp above the file's clock and run the data steps it skipped: the search-index upgrade and the
backfill.
"""
import argparse
import os
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402

PASSPHRASE = "correct horse \u00e9t\u00e9"


def launch(wd, binary):
    wd.start(binary)
    on_app = dc.wait_for_page(wd, "velbrin://app/", 30)
    dc.check("the window shows the app's page", bool(on_app), str(wd.url()))


def program_running(driver):
    for pid in dc.descendants(driver.pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip().startswith("velbrin"):
                    return True
        except OSError:
            pass
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    binary = os.path.abspath(ap.parse_args().binary)

    tmp = tempfile.mkdtemp(prefix="velbrin-locked-")
    env = dc.private_environment(tmp)
    env["FLATPAK_ID"] = "app.velbrin.Velbrin"  # no credential store: no key is kept, the next launch asks
    env.pop("LOCALAPPDATA", None)
    data_dir = os.path.join(env["XDG_DATA_HOME"], "app.velbrin.Velbrin")
    key_dir = os.path.join(env["XDG_STATE_HOME"], "app.velbrin.Velbrin")

    driver, wd = dc.start_driver(tmp)
    try:
        dc.check("webdriver is up", dc.wait_until(lambda: wd.req("GET", "/status", timeout=2), 15) is not None)

        # A plain launch creates the file; its stored clock then runs an hour ahead.
        launch(wd, binary)
        wd.stop()
        dc.check("the creating launch ended", dc.wait_until(lambda: not program_running(driver), 20) is not None)
        ahead_ms = int(time.time() * 1000) + 3_600_000
        with sqlite3.connect(os.path.join(data_dir, "lodrane.db")) as plain:
            plain.execute("INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, ?, 7) "
                          "ON CONFLICT(id) DO UPDATE SET physical_ms = excluded.physical_ms, logical = 7", (ahead_ms,))
        plain.close()

        # Encrypt at once (the start-up data steps may still be running), then empty the file
        # (markers included).
        launch(wd, binary)
        r = dc.invoke(wd, "setup_encryption", {"passphrase": PASSPHRASE})
        dc.check("setup_encryption encrypts, and says the key is not kept",
                 r == {"ok": False, "error": "encryption succeeded but failed to store key in keyring: failed to store "
                                             "key: the system keyring is not used in this sandbox (FLATPAK_ID)"}, str(r))
        dc.check("no key file is written", not os.path.exists(os.path.join(key_dir, ".dbkey")))
        r = dc.invoke(wd, "delete_all_data")
        dc.check("delete_all_data", r == {"ok": True, "value": None}, str(r))
        r = dc.invoke(wd, "op_log_stats")
        dc.check("the emptied file waits for its backfill",
                 r.get("ok") and r["value"]["backfill_complete"] is False, str(r))
        r = dc.invoke(wd, "set_setting", {"key": "before", "value": "the lock"})
        dc.check("a setting is recorded", r == {"ok": True, "value": None}, str(r))
        v = dc.invoke(wd, "op_log_stats").get("value") or {}
        stored = (v.get("hlc_physical_ms"), v.get("hlc_logical"))
        dc.check("the file's clock runs ahead", stored[0] is not None and stored[0] >= ahead_ms, str(v))
        wd.stop()
        dc.check("the first launch ended", dc.wait_until(lambda: not program_running(driver), 20) is not None)
        shutil.rmtree(key_dir, ignore_errors=True)

        # Second launch: the file is there, its key is not.
        launch(wd, binary)
        r = dc.invoke(wd, "startup_failure")
        v = r.get("value") or {}
        dc.check("startup_failure names the file and asks for the passphrase",
                 r.get("ok") and sorted(v) == ["db_path", "message", "needs_passphrase"]
                 and v["needs_passphrase"] is True and v["db_path"] == os.path.join(data_dir, "lodrane.db"), str(r))
        r = dc.invoke(wd, "set_setting", {"key": "k", "value": "v"})
        dc.check("a write on the stand-in fails visibly", r.get("ok") is False and "readonly" in r.get("error", ""),
                 str(r))
        r = dc.invoke(wd, "get_setting", {"key": "fts_reindex_v2_block_titles"})
        dc.check("the stand-in has no upgrade marker", r == {"ok": True, "value": None}, str(r))

        r = dc.invoke(wd, "unlock", {"passphrase": "not the passphrase"})
        dc.check("a wrong passphrase answers false", r == {"ok": True, "value": False}, str(r))
        r = dc.invoke(wd, "unlock", {"passphrase": PASSPHRASE})
        dc.check("the passphrase unlocks", r == {"ok": True, "value": True}, str(r))
        r = dc.invoke(wd, "startup_failure")
        dc.check("startup_failure is null after the unlock", r == {"ok": True, "value": None}, str(r))

        # The skipped data steps run now, each once, off the window's thread.
        marker = dc.wait_until(lambda: dc.invoke(wd, "get_setting", {"key": "fts_reindex_v2_block_titles"})
                               .get("value") == "done", 20)
        dc.check("the search-index upgrade ran after the unlock", marker is True)
        done = dc.wait_until(lambda: (dc.invoke(wd, "op_log_stats").get("value") or {}).get("backfill_complete"), 20)
        dc.check("the backfill ran after the unlock", done is True)
        r = dc.invoke(wd, "set_setting", {"key": "k", "value": "v"})
        dc.check("writes reach the real file", r == {"ok": True, "value": None}, str(r))
        v = dc.invoke(wd, "op_log_stats").get("value") or {}
        after = (v.get("hlc_physical_ms"), v.get("hlc_logical"))
        dc.check("the first stamps after the unlock are above the file's clock",
                 after[0] is not None and after > stored, f"{after} after {stored}")
        r = dc.invoke(wd, "lock")
        r2 = dc.invoke(wd, "unlock", {"passphrase": PASSPHRASE})
        dc.check("lock and unlock again", r == {"ok": True, "value": None} and r2 == {"ok": True, "value": True},
                 f"{r} {r2}")
    finally:
        wd.stop()
        dc.stop_tree(driver)
        dc.clean_up(tmp)
    return dc.outcome("the locked launch unlocks and catches up")


if __name__ == "__main__":
    sys.exit(main())
