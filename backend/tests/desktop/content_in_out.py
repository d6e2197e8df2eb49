#!/usr/bin/env python3
"""Files and images that enter a page in the real velbrin are stored, shown and kept.

Run inside `xvfb-run -a dbus-run-session -- python3 content_in_out.py --binary PATH`. Real X input
(xdotool) on the program with the embedded front end and an empty data folder:

- a PNG held by another X client on the clipboard (xclip), pasted with ctrl+v: the blob store
  holds its bytes under their SHA-256 (read with hashlib and with sha256sum), the bytes are a PNG
  of the same pixels, and the attachment row and the page's node name the same blob;
- a file address handed over by a second launch (as a file manager's "open with" does): the
  store holds exactly the file's bytes under their SHA-256, and the row holds its name, type and
  size, and the page says nothing about refusing it;
- a real X drag from another program's window (a small GTK drag source, drag_source.py) offering
  "text/uri-list" with a file, a folder and a web address: only the file is attached, stored and
  recorded the same way; a text drag from that window lands in the page as text;
- after × and a new start the page shows the pasted picture and the file's chip; opening the chip
  hands the stored file to the default application (a private handler that notes what it got),
  and its sync switch changes the row and the page's node alike.
"""
import hashlib
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_checks as dc  # noqa: E402
import writing_kept as wk  # noqa: E402

IMG_STATE = """arguments[0]([...document.querySelectorAll('.tiptap-editor .attachment-image img')].map((i) =>
  ({alt: i.alt, w: i.naturalWidth, h: i.naturalHeight, complete: i.complete})))"""
CHIPS = """arguments[0]([...document.querySelectorAll('.tiptap-editor .attachment-block')].map((c) =>
  ({name: c.querySelector('.filename').textContent, sync: c.querySelector('.attachment-sync').textContent,
    error: (c.parentElement.querySelector('.attachment-error') || {}).textContent || ''})))"""


def png(width, height, pixel):
    """An 8-bit RGB PNG whose pixel (x, y) is pixel(x, y)."""
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_pixels(data):
    """(width, height, [(r, g, b), ...]) of an 8-bit RGB or RGBA PNG without interlace; alpha dropped."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    width, height, depth, color, _, _, interlace = head
    if depth != 8 or color not in (2, 6) or interlace:
        raise ValueError(f"unexpected PNG form {head}")
    bpp = 3 if color == 2 else 4
    raw, stride, prev, out = zlib.decompress(idat), width * bpp, bytearray(width * bpp), []
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out.extend(tuple(line[x * bpp:x * bpp + 3]) for x in range(width))
        prev = line
    return width, height, out


def attachment_nodes(db_file, page_id):
    found = dc.rows(db_file, "SELECT content_json FROM pages WHERE id = ?", (page_id,))
    out = []

    def walk(n):
        if isinstance(n, dict):
            if n.get("type") == "attachment":
                out.append(n.get("attrs") or {})
            for c in n.get("content") or []:
                walk(c)
    if found and found[0][0]:
        walk(json.loads(found[0][0]))
    return out


def blob_file(data_dir, blob_hash):
    return os.path.join(data_dir, "blobs", blob_hash[:2], blob_hash)


def check_blob(name, data_dir, blob_hash, want=None):
    """The stored file is named by the SHA-256 of its bytes (hashlib and sha256sum agree); answers the bytes."""
    path = blob_file(data_dir, blob_hash)
    if not os.path.isfile(path):
        dc.check(f"{name}: the blob store holds the file", False, path)
        return b""
    data = open(path, "rb").read()
    out = subprocess.run(["sha256sum", path], capture_output=True, text=True, timeout=20).stdout.split()
    dc.check(f"{name}: the blob's name is the SHA-256 of its bytes",
             hashlib.sha256(data).hexdigest() == blob_hash and out and out[0] == blob_hash, f"{blob_hash} {out[:1]}")
    if want is not None:
        dc.check(f"{name}: the stored bytes are the file's bytes", data == want, f"{len(data)} bytes")
    return data


def install_opener(env, tmp):
    """A default application for plain text that writes down the path it was given."""
    noted = os.path.join(tmp, "opened.txt")
    script = os.path.join(tmp, "opener.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s" "$1" > "{noted}.part" && mv "{noted}.part" "{noted}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "velbrin-check-opener.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=check opener\nExec={script} %f\nMimeType=text/plain;\nNoDisplay=true\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ntext/plain=velbrin-check-opener.desktop\n")
    return noted


def gi_python():
    """A Python that has the GTK 3 bindings (python3-gi), for the drag source; or None."""
    for exe in (sys.executable, "/usr/bin/python3"):
        try:
            if subprocess.run([exe, "-c", "import gi; gi.require_version('Gtk', '3.0')"], capture_output=True, timeout=30).returncode == 0:
                return exe
        except (OSError, subprocess.TimeoutExpired):
            pass
    return None


def drag_from_another_program(python, target, uris=(), text=None):
    """A real X drag (xdotool) from another program's window onto the screen point target.
    Answers what the source printed: "sent <type>" for each answer it gave, "end" or "failed <why>"."""
    args = [python, os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py"), "--at", "1560,200"]
    if uris:
        args += ["--uris", *uris]
    if text is not None:
        args += ["--text", text]
    src = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    try:
        until = time.monotonic() + 20
        while time.monotonic() < until and not any(line.startswith("ready") for line in lines):
            if select.select([src.stdout], [], [], 0.5)[0]:
                line = src.stdout.readline()
                if not line:
                    break
                lines.append(line.strip())
        ready = [line for line in lines if line.startswith("ready")]
        if not ready:
            return lines
        x, y, w, h = (int(v) for v in ready[0].split()[1:])
        sx, sy = x + w // 2, y + h // 2
        wk.xdo("mousemove", "--sync", str(sx), str(sy))
        time.sleep(0.2)
        wk.xdo("mousedown", "1")
        tx, ty = int(target[0]), int(target[1])
        # past the drag threshold, across in steps, then a short hover so the target can answer
        path = [(sx + 6, sy + 4), (sx + 14, sy + 8)] + [(sx + (tx - sx) * i // 8, sy + (ty - sy) * i // 8) for i in range(1, 9)]
        path += [(tx + 3, ty), (tx, ty + 3), (tx, ty)]
        for px, py in path:
            wk.xdo("mousemove", "--sync", str(px), str(py))
            time.sleep(0.25)
        wk.xdo("mouseup", "1")
        out, _ = src.communicate(timeout=20)
        return lines + out.split()
    finally:
        if src.poll() is None:
            src.kill()
            src.wait(timeout=10)


def restart(s):
    pid = wk.program_pid(s.driver, s.binary)
    wk.click(s.wd, s.origin, ".tb-close")
    dc.check("× ends the program", bool(dc.wait_until(lambda: pid is None or wk.gone(pid), 20)))
    s.wd.stop()
    s.origin = wk.launch(s.wd, s.binary)


def main():
    with wk.session("velbrin-content-") as s:
        wd, db_file = s.wd, s.db_file
        data_dir = os.path.dirname(db_file)
        tmp = os.path.dirname(os.environ["XDG_DATA_HOME"])
        page = wd.run(wk.PAGE_ID)

        # A picture on the clipboard, held by another X client, pasted with ctrl+v.
        picture = png(40, 24, lambda x, y: (x * 6, y * 10, 255 - x * 3))
        pic_path = os.path.join(tmp, "picture.png")
        open(pic_path, "wb").write(picture)
        holder = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", pic_path],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            held = dc.wait_until(lambda: "image/png" in subprocess.run(
                ["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], capture_output=True, text=True, timeout=10).stdout, 10)
            dc.check("the clipboard holds the PNG", bool(held))
            dc.check("a click puts the focus into the editor", wk.click_into_editor(wd, s.origin))
            wk.xdo("key", "End")
            wk.xdo("key", "ctrl+v")
            shown = dc.wait_until(lambda: (lambda v: v if v and v[0]["w"] == 40 and v[0]["h"] == 24 else None)(wd.run(IMG_STATE)), 15)
            dc.check("the pasted picture shows in the page", bool(shown), str(wd.run(IMG_STATE)))
        finally:
            holder.terminate()
            holder.wait(timeout=10)
        pasted = dc.wait_until(dc.safe(lambda: [n for n in attachment_nodes(db_file, page) if n.get("kind") == "image"]), 15)
        dc.check("the page's row holds one image attachment", bool(pasted) and len(pasted) == 1, str(pasted))
        pic_hash = pasted[0].get("blob_hash", "") if pasted else ""
        stored = check_blob("pasted picture", data_dir, pic_hash) if pic_hash else b""
        if stored:
            try:
                got = png_pixels(stored)
            except (ValueError, zlib.error, struct.error, TypeError) as e:
                got = str(e)
            dc.check("the stored picture has the clipboard's pixels", got == png_pixels(picture), str(got)[:80])
        row = dc.rows(db_file, "SELECT filename, mime_type, size_bytes, has_local FROM attachments WHERE blob_hash = ?", (pic_hash,))
        dc.check("the picture's row matches its blob", row == [("pasted image.png", "image/png", len(stored), 1)], str(row))

        # A file address from another program.
        notes = "field notes: the heron came back at dawn.\n".encode() * 40
        notes_path = os.path.join(tmp, "field notes.txt")
        open(notes_path, "wb").write(notes)
        want_hash = hashlib.sha256(notes).hexdigest()
        uri = "file://" + notes_path.replace(" ", "%20")
        # (a real X drag of this address from another program's window reaches the webview with
        # the address hidden from the page and no file in the drop, so nothing can be attached
        # that way; the same address reaches the program through a second launch instead)
        handed = subprocess.run([s.binary, uri], capture_output=True, text=True, timeout=30)
        dc.check("a second launch hands the file address over", handed.returncode == 0, handed.stderr[-300:])
        chips = dc.wait_until(lambda: (lambda c: c if c and c[0]["name"] == "field notes.txt" else None)(wd.run(CHIPS)), 30)
        dc.check("the handed file shows as a chip", bool(chips), str(wd.run(CHIPS)) + wd.run("arguments[0](document.body.innerText)"))
        dropped = dc.wait_until(dc.safe(lambda: [n for n in attachment_nodes(db_file, page) if n.get("kind") == "file"]), 15)
        dc.check("the page's row holds the handed file", bool(dropped) and dropped[0].get("blob_hash") == want_hash, str(dropped))
        check_blob("handed file", data_dir, want_hash, notes)
        said = wd.run("arguments[0](document.body.innerText)") or ""
        dc.check("the page does not say the handed file was refused",
                 "cannot be attached" not in said and "nothing was attached" not in said, said[-300:])
        row = dc.rows(db_file, "SELECT filename, mime_type, size_bytes, has_local, sync FROM attachments WHERE blob_hash = ?", (want_hash,))
        dc.check("the file's row matches it", len(row) == 1 and row[0][:4] == ("field notes.txt", "text/plain", len(notes), 1), str(row))
        sync_before = bool(row[0][4]) if row else False
        dc.check("the node carries the row's sync", bool(dropped) and bool(dropped[0].get("sync")) == sync_before, str(dropped))

        # A real drag from another program's window: a file (with a folder and a web address in the
        # same list, which are not attached) goes onto today's page; a text drag stays the page's own.
        python = gi_python()
        dc.check("a Python with the GTK bindings is there to drag from", python is not None)
        plan = "plan: walk the north shore, count the terns.\n".encode() * 25
        plan_path = os.path.join(tmp, "drop plan.txt")
        open(plan_path, "wb").write(plan)
        plan_hash = hashlib.sha256(plan).hexdigest()
        if python:
            target = wk.point_of(wd, s.origin, ".tiptap-editor")
            said = drag_from_another_program(python, target, uris=["file://" + plan_path.replace(" ", "%20"), "file://" + tmp,
                                                                   "https://example.org/terns"])
            dc.check("the other program's drag was dropped", "end" in said and not any(w == "failed" for w in said), str(said))
            got = dc.wait_until(lambda: (lambda c: c if [x["name"] for x in c] == ["field notes.txt", "drop plan.txt"] else None)(wd.run(CHIPS)), 20)
            dc.check("the dropped file shows as a chip after the handed one, and only it", bool(got), str(wd.run(CHIPS)))
            in_row = dc.wait_until(dc.safe(lambda: [n for n in attachment_nodes(db_file, page) if n.get("blob_hash") == plan_hash]), 15)
            dc.check("the page's row holds the dropped file", bool(in_row), str(attachment_nodes(db_file, page)))
            check_blob("dropped file", data_dir, plan_hash, plan)
            row = dc.rows(db_file, "SELECT filename, mime_type, size_bytes, has_local FROM attachments WHERE blob_hash = ?", (plan_hash,))
            dc.check("the dropped file's row matches it", row == [("drop plan.txt", "text/plain", len(plan), 1)], str(row))

            words = "terns counted at the north shore"
            said = drag_from_another_program(python, wk.point_of(wd, s.origin, ".tiptap-editor p"), text=words)
            dc.check("a text drag from another program is dropped", "end" in said and not any(w == "failed" for w in said), str(said))
            typed = dc.wait_until(dc.safe(lambda: words in (wk.stored_text(db_file, page) or "")), 15)
            dc.check("the dragged text lands in the page as text", bool(typed), str(wk.stored_text(db_file, page))[-200:])
            chips = wd.run(CHIPS)
            dc.check("the text drag attaches nothing", len(chips) == 2, str(chips))

        # A new start: the picture and the chip are back; open the file, switch its sync.
        noted = install_opener(os.environ, tmp)
        restart(s)
        wd = s.wd
        if wd.run(wk.PAGE_ID) != page:
            wk.click(wd, s.origin, ".rail-dot", 0)
            dc.wait_until(lambda: wd.run(wk.PAGE_ID) == page, 10)
        shown = dc.wait_until(lambda: (lambda v: v if v and v[0]["w"] == 40 and v[0]["alt"] == "pasted image.png" else None)(wd.run(IMG_STATE)), 15)
        dc.check("after a restart the page shows the picture, named", bool(shown), str(wd.run(IMG_STATE)))
        chips = dc.wait_until(lambda: (lambda c: c if c and c[0]["name"] == "field notes.txt" else None)(wd.run(CHIPS)), 10)
        dc.check("after a restart the page shows the file's chip", bool(chips), str(wd.run(CHIPS)))

        wk.click(wd, s.origin, ".tiptap-editor .attachment-block .filename")
        opened = dc.wait_until(lambda: os.path.exists(noted) and open(noted).read(), 15)
        dc.check("opening the chip hands the stored file to the default application",
                 opened == blob_file(data_dir, want_hash), str(opened) + " " + str(wd.run(CHIPS)))

        want = "local" if sync_before else "synced"
        wk.click(wd, s.origin, ".tiptap-editor .attachment-block .attachment-sync")
        dc.check("the switch shows the new state", bool(dc.wait_until(lambda: wd.run(CHIPS)[0]["sync"] == want, 10)), str(wd.run(CHIPS)))
        flipped = dc.wait_until(dc.safe(lambda: dc.rows(db_file, "SELECT sync FROM attachments WHERE blob_hash = ?", (want_hash,)) == [(0 if sync_before else 1,)]
                                     and [n.get("sync") for n in attachment_nodes(db_file, page) if n.get("blob_hash") == want_hash] == [not sync_before]), 15)
        dc.check("the switch changes the row and the page's node", bool(flipped),
                 str(dc.rows(db_file, "SELECT sync FROM attachments WHERE blob_hash = ?", (want_hash,))))
        count = dc.rows(db_file, "SELECT COUNT(*) FROM attachments")
        dc.check("three attachments are stored", count == [(3,)], str(count))
    return dc.outcome("content comes in and stays")


if __name__ == "__main__":
    sys.exit(main())
