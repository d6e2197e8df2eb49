#!/usr/bin/env python3
"""The settings panel of the real velbrin: the trail folder export and the passphrase.

Run inside `xvfb-run -a dbus-run-session -- python3 settings_export.py --binary PATH`. The program
runs with the embedded front end on a private data folder seeded through the commands (nested
trails, a continuous trail, two pages on one date, pages without a trail, images with clashing
names); every choice is made with real X keys and clicks, the folder in the real folder picker:

- the export writes the tree of files the data asks for, every Markdown file is read by the
  reference CommonMark reader (node) and each image it links resolves to a file that exists and
  holds its blob's bytes, from nested folders too;
- a second export over the same folder, after the overwrite question, replaces an image whose
  bytes went stale;
- a passphrase set up through the panel: after a restart without the remembered key the lock
  screen takes it, and Debian's sqlite3 refuses the file.
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
PASSPHRASE = "heron at dawn 42"

# Every image link of every Markdown file named on the command line, read by the reference reader.
READ_LINKS = r"""
const fs = require('fs');
const commonmark = require(process.argv[1]);
const out = {};
for (const file of process.argv.slice(2)) {
  const doc = new commonmark.Parser().parse(fs.readFileSync(file, 'utf8'));
  const links = [];
  const walker = doc.walker();
  for (let ev = walker.next(); ev; ev = walker.next()) {
    if (ev.entering && ev.node.type === 'image') links.push(ev.node.destination);
  }
  out[file] = links;
}
process.stdout.write(JSON.stringify(out));
"""


def png(rgb):
    """A 4×4 PNG of one colour."""
    raw = b"".join(b"\0" + bytes(rgb) * 4 for _ in range(4))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def ok_value(r, what):
    dc.check(what, isinstance(r, dict) and r.get("ok") is True, str(r)[:300])
    return (r or {}).get("value")


def doc(text, *images):
    content = [{"type": "paragraph", "content": [{"type": "text", "text": text}]}]
    for row in images:
        content.append({"type": "paragraph", "content": [{"type": "attachment", "attrs": {
            "kind": "image", "blob_hash": row["blob_hash"], "filename": row["filename"], "mime_type": "image/png",
            "size_bytes": row["size_bytes"], "sync": False, "created_at": row["created_at"], "display": "block"}}]})
    return {"type": "doc", "content": content}


def seed(wd):
    """Trails, pages and images through the commands; answers the images' rows and the dates."""
    images = []
    for name, rgb in (("photo.png", (200, 30, 30)), ("photo.png", (30, 200, 30)), ("sketch.png", (30, 30, 200))):
        images.append(ok_value(dc.invoke(wd, "attachment_add_bytes", {"bytes": list(png(rgb)), "filename": name,
                                                                      "mimeType": "image/png"}), f"store {name}"))
    a, b, c = images
    trails = {}
    for key, name, mode, parent in (("garden", "Garden", None, None), ("beds", "Beds", None, "garden"),
                                    ("north", "North / Bed", None, "beds"), ("letters", "Letters", "continuous", None)):
        args = {"name": name}
        if mode:
            args["mode"] = mode
        if parent:
            args["parentId"] = trails[parent]
        made = ok_value(dc.invoke(wd, "create_lineage", args), f"create the trail {name}")
        trails[key] = (made or {}).get("id")
    for date, trail, text, imgs in (("2024-01-05", "garden", "first dig", [a]), ("2024-01-05", "garden", "second dig", [b]),
                                    ("2024-02-01", "beds", "beds laid", [a]), ("2024-03-01", "north", "north bed", [b, c]),
                                    ("2024-01-10", "letters", "dear one", [c]), ("2024-04-01", None, "loose page", [a]),
                                    ("2024-04-01", None, "second loose page", [])):
        made = ok_value(dc.invoke(wd, "create_new_page", {"date": date}), f"create a page on {date}")
        page = (made or {}).get("page", made) or {}
        if trail:
            ok_value(dc.invoke(wd, "set_focus_lineage", {"pageId": page.get("id"), "lineageId": trails[trail]}), f"put {text} on its trail")
        ok_value(dc.invoke(wd, "save_page_content", {"pageId": page.get("id"), "contentJson": json.dumps(doc(text, *imgs))}),
                 f"write {text}")
    return images


def choose_folder(path):
    """Answers the real folder picker with a typed path."""
    def find():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^choose export folder$"],
                           capture_output=True, text=True, timeout=10)
        return r.stdout.split()[:1]
    wid = dc.wait_until(find, 20)
    dc.check("the folder picker shows", bool(wid))
    if not wid:
        return
    subprocess.run(["xdotool", "windowfocus", "--sync", wid[0]], timeout=10, check=False)
    # (the picker starts in its recent files, where a typed path chooses nothing: alt+Home goes
    # to the home folder, which holds the folder; its name goes over the location, Delete drops
    # the "/" the completion adds once the folder holds folders, and "Open" chooses it)
    home = os.environ["HOME"]
    for k in (["key", "alt+Home"], ["key", "ctrl+l"], ["key", "ctrl+a"], ["type", "--delay", "5", os.path.relpath(path, home)],
              ["key", "Delete"], ["key", "alt+o"]):
        time.sleep(0.6)
        subprocess.run(["xdotool", *k], timeout=20, check=False)
    # (Return may only open the typed folder in the picker: its "Open" button then chooses it)
    if not dc.wait_until(lambda: not find(), 3):
        subprocess.run(["xdotool", "windowfocus", "--sync", wid[0]], timeout=10, check=False)
        subprocess.run(["xdotool", "key", "alt+o"], timeout=20, check=False)
    dc.check("the folder picker closes", bool(dc.wait_until(lambda: not find(), 10)))


def export_line(wd):
    return wd.run("arguments[0]([...document.querySelectorAll('.settings-row')].filter((r) => r.textContent.includes('export to folder'))"
                  ".map((r) => (r.querySelector('[role=status]') || {}).textContent || '')[0] || '')")


def click_button(wd, origin, label, scope="[role=dialog]"):
    """Clicks the visible button whose text is `label` inside `scope`."""
    found = wd.run("document.querySelectorAll('[data-pick]').forEach((x) => delete x.dataset.pick);"
                   "const b = [...document.querySelectorAll(%s + ' button, ' + %s + ' [role=button]')].filter((x) => x.textContent.trim() === %s && x.offsetParent);"
                   "b.forEach((x, i) => x.dataset.pick = i === 0 ? 'yes' : ''); arguments[0](b.length)" % (json.dumps(scope), json.dumps(scope), json.dumps(label)))
    if not found:
        raise RuntimeError(f"no button {label}")
    wk.click(wd, origin, "[data-pick=yes]")


def tree(folder):
    out = []
    for d, _, files in os.walk(folder):
        out.extend(os.path.relpath(os.path.join(d, f), folder) for f in files)
    return sorted(out)


def check_links(folder, blobs, label):
    """Every Markdown file reads with commonmark; every image link resolves to a file holding its blob."""
    mds = [os.path.join(folder, p) for p in tree(folder) if p.endswith(".md")]
    r = subprocess.run(["node", "-e", READ_LINKS, os.path.join(ROOT, "frontend", "node_modules", "commonmark"), *mds],
                       capture_output=True, text=True, timeout=60)
    dc.check(f"{label}: every Markdown file reads with commonmark", r.returncode == 0, r.stderr[-300:])
    links = json.loads(r.stdout or "{}")
    bad, seen = [], 0
    for file, dests in links.items():
        for dest in dests:
            seen += 1
            target = os.path.normpath(os.path.join(os.path.dirname(file), dest.replace("%20", " ")))
            name = os.path.basename(target)
            if not os.path.isfile(target) or not target.startswith(os.path.join(folder, "images") + os.sep):
                bad.append(f"{os.path.relpath(file, folder)} -> {dest}")
            elif hashlib.sha256(open(target, "rb").read()).hexdigest() != name.split(".")[0] or name.split(".")[0] not in blobs:
                bad.append(f"{os.path.relpath(file, folder)} -> {dest} (other bytes)")
    dc.check(f"{label}: every image link resolves to its image", seen == 7 and not bad, f"{seen} links; {bad}")


def main():
    os.environ["FLATPAK_ID"] = "app.velbrin.Velbrin"  # no credential store: no key is kept, the next launch asks
    with wk.session("velbrin-settings-") as s:
        wd = s.wd
        tmp = os.path.dirname(os.environ["XDG_DATA_HOME"])
        key_dir = os.path.join(os.environ["XDG_STATE_HOME"], "app.velbrin.Velbrin")
        today = wd.run("arguments[0](document.querySelector('.page-view').dataset.pageId)")
        images = seed(wd)
        blobs = {i["blob_hash"] for i in images if i}
        con = wk.sqlite3.connect(f"file:{s.db_file}?mode=ro", uri=True, timeout=5)
        try:
            today_date = con.execute("SELECT date FROM pages WHERE id = ?", (today,)).fetchone()[0]
        finally:
            con.close()

        # The export, through the panel and the real folder picker.
        out = os.path.join(tmp, "export")
        os.makedirs(out)
        wk.click(wd, s.origin, "button.gear")
        dc.check("the settings open", bool(dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector('[role=dialog]'))"), 10)))
        click_button(wd, s.origin, "data")
        dc.wait_until(lambda: "export to folder" in wd.run("arguments[0](document.querySelector('[role=dialog]').textContent)"), 10)
        click_button(wd, s.origin, "export")
        choose_folder(out)
        done = dc.wait_until(lambda: (lambda t: t if t.startswith("exported") or t.startswith("export failed") else None)(export_line(wd)), 60)
        dc.check("the panel reports the export", done == "exported 8 pages across 4 trails", str(done))
        names = {i["blob_hash"] + ".png" for i in images if i}
        want = sorted(["README.md", "garden/_trail.md", "garden/2024-01-05.md", "garden/2024-01-05 (2).md",
                       "garden/beds/_trail.md", "garden/beds/2024-02-01.md", "garden/beds/north-bed/_trail.md",
                       "garden/beds/north-bed/2024-03-01.md", "letters/_trail.md", "letters/_doc.md",
                       "untrailed/2024-04-01.md", "untrailed/2024-04-01 (2).md", f"untrailed/{today_date}.md", *[f"images/{n}" for n in names]])
        dc.check("the tree has the trails' folders, the pages' names and one image per blob", tree(out) == want,
                 f"{tree(out)} != {want}")
        check_links(out, blobs, "first export")

        # Over the same folder, with an image gone stale: the overwrite question, then fresh bytes.
        stale = os.path.join(out, "images", sorted(names)[0])
        open(stale, "wb").write(b"stale bytes")
        click_button(wd, s.origin, "export")
        choose_folder(out)
        asked = dc.wait_until(lambda: wd.req("GET", f"/session/{wd.sid}/alert/text", timeout=5), 20)
        dc.check("a folder that is not empty asks first", asked == "folder is not empty. overwrite?", str(asked))
        if asked:
            wd.req("POST", f"/session/{wd.sid}/alert/accept", {}, timeout=5)
        done = dc.wait_until(lambda: (lambda t: t if t.startswith("exported") or t.startswith("export failed") else None)(export_line(wd)), 60)
        dc.check("the second export reports", done == "exported 8 pages across 4 trails", str(done))
        check_links(out, blobs, "export over the first")
        dc.check("the same tree again", tree(out) == want, str(tree(out)))

        # A passphrase through the panel; then a start without the remembered key.
        click_button(wd, s.origin, "encryption")
        dc.wait_until(lambda: wd.run("arguments[0](!![...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'set up'))"), 10)
        click_button(wd, s.origin, "set up", "body")
        field = "input[type=password]"
        dc.check("the set-up form shows", bool(dc.wait_until(lambda: wd.run("arguments[0](document.querySelectorAll(%s).length === 2)" % json.dumps(field)), 10)))
        typed = "arguments[0]([...document.querySelectorAll(%s)].map((i) => i.value === %s))" % (json.dumps(field), json.dumps(PASSPHRASE))
        for i in (0, 1):
            # (each box holds the whole passphrase before the next click: the page may lag the keys)
            wk.click(wd, s.origin, field, i)
            wk.xdo("type", "--delay", "30", PASSPHRASE)
            dc.check(f"the passphrase is typed into box {i + 1}", bool(dc.wait_until(lambda: wd.run(typed)[i], 10)), str(wd.run(typed)))
        wk.xdo("key", "Return")
        locked = dc.wait_until(lambda: dc.invoke(wd, "check_encryption_status").get("value") is True, 60)
        dc.check("the panel encrypts the file", bool(locked), str(dc.invoke(wd, "check_encryption_status")) + str(wd.run(
            "arguments[0]([[...document.querySelectorAll('input[type=password]')].map((i) => i.value.length), document.body.innerText.slice(-400)])")))
        pid = wk.program_pid(s.driver, s.binary)
        wd.stop()
        dc.check("the program ends", bool(dc.wait_until(lambda: pid is None or wk.gone(pid), 20)))
        r = subprocess.run(["sqlite3", s.db_file, "SELECT COUNT(*) FROM pages"], capture_output=True, text=True, timeout=20)
        dc.check("Debian's sqlite3 refuses the file", r.returncode != 0 and "file is not a database" in r.stderr, r.stdout + r.stderr)
        shutil.rmtree(key_dir, ignore_errors=True)

        wd.start(s.binary)
        lock = dc.wait_until(lambda: wd.run("arguments[0](!!document.querySelector('.lock-screen .passphrase-input'))"), 30)
        dc.check("without the remembered key the lock screen shows", bool(lock))
        origin = wk.window_origin()
        dc.focus_pointer_root()
        wk.click(wd, origin, ".lock-screen .passphrase-input")
        wk.xdo("type", "--delay", "30", PASSPHRASE)
        wk.xdo("key", "Return")
        opened = dc.wait_until(lambda: wd.run("arguments[0](!document.querySelector('.lock-screen') && !!document.querySelector('main.app-shell'))"), 30)
        dc.check("the lock screen takes the passphrase", bool(opened))
        count = len((dc.invoke(wd, "export_trail_folder_list_data").get("value") or {}).get("pages") or [])
        dc.check("the unlocked file holds the writing", count == 8, str(count))
    return dc.outcome("the settings export and lock work")


if __name__ == "__main__":
    sys.exit(main())
