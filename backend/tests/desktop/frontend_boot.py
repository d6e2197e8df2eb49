#!/usr/bin/env python3
"""The real velbrin with the real embedded front end boots on an empty data folder.

Run inside `xvfb-run -a dbus-run-session -- python3 frontend_boot.py --binary PATH`. Every XDG
folder and HOME point into a temporary folder, so the program creates its database there. The
check waits for the front end's root element, then sends commands through the page's own bridge
handler: the program answers from the database it just created. The fonts' licence is served
from the embedded assets, byte for byte the build's file, and the page never loads it.
"""
import argparse
import datetime
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    binary = os.path.abspath(ap.parse_args().binary)

    tmp = tempfile.mkdtemp(prefix="velbrin-boot-")
    dc.private_environment(tmp)
    driver, wd = dc.start_driver(tmp)
    try:
        dc.check("webdriver is up", dc.wait_until(lambda: wd.req("GET", "/status", timeout=2), 15) is not None)
        wd.start(binary)
        on_app = dc.wait_until(lambda: str(wd.url()).startswith("velbrin://app/"), 30)
        dc.check("the window shows the app's page", bool(on_app), str(wd.url()))

        # The front end mounted its shell into #app (a failed bootstrap writes its message there).
        root = dc.wait_until(lambda: wd.run(
            "arguments[0](!!document.querySelector('#app main.app-shell'))"), 30)
        text = wd.run("arguments[0]((document.getElementById('app') || {}).textContent || '')")
        dc.check("the front end's root element appears", bool(root), text[:300])
        dc.check("no bootstrap failure", "bootstrap failed" not in text, text[:300])

        # The fonts' licence ships beside them in the embedded assets; the page never asks for it.
        asked = wd.run("arguments[0]([document.documentElement.outerHTML, ...performance.getEntriesByType('resource').map((e) => e.name)])")
        dc.check("no page references the fonts' licence", not any("OFL.txt" in a for a in asked), str([a for a in asked if "OFL" in a]))
        licence = wd.run("fetch('/fonts/OFL.txt').then(async (r) => arguments[0]([r.status, r.headers.get('content-type'),"
                         " await r.text()])).catch((e) => arguments[0](String(e)))")
        built = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "frontend", "dist", "fonts", "OFL.txt")
        want = open(built, encoding="utf-8").read() if os.path.exists(built) else None
        dc.check("the fonts' licence is served as text, as built",
                 isinstance(licence, list) and licence[0] == 200 and str(licence[1]).startswith("text/plain") and licence[2] == want, str(licence)[:200])
        dc.check("it is the SIL Open Font License of each family",
                 bool(want) and all(w in want for w in ("SIL OPEN FONT LICENSE Version 1.1", "Lora", "DM Mono", "Inter")))

        # Commands round-trip through the real bridge and reach the database created on launch.
        r = dc.invoke(wd, "get_or_create_today")
        page = (r.get("value") or {}).get("page") or {}
        dc.check("get_or_create_today answers today's page",
                 r.get("ok") is True and page.get("date") == datetime.date.today().isoformat()
                 and page.get("page_number") == 1, json.dumps(r)[:300])
        again = dc.invoke(wd, "get_or_create_today")
        dc.check("a second call finds the same page",
                 ((again.get("value") or {}).get("page") or {}).get("id") == page.get("id"), json.dumps(again)[:300])
        db_file = os.path.join(os.environ["XDG_DATA_HOME"], "app.velbrin.Velbrin", "lodrane.db")
        dc.check("the database lives in the temporary data folder", os.path.exists(db_file))
        r = dc.invoke(wd, "get_focuses_for_date", {"date": 5})
        dc.check("a wrong argument type is the rejection text",
                 r == {"ok": False, "error": "invalid args `date` for command `get_focuses_for_date`: "
                                             "invalid type: integer `5`, expected a string"}, str(r))
    finally:
        wd.stop()
        dc.stop_tree(driver)
        dc.clean_up(tmp)
    return dc.outcome("the front end boots")


if __name__ == "__main__":
    sys.exit(main())
