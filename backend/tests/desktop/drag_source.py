#!/usr/bin/env python3
"""Another program's window to drag from: a small GTK 3 window whose whole area is a drag source.

  python3 drag_source.py --at X,Y [--uris URI ...] [--text TEXT]

offers "text/uri-list" with the URIs and/or "text/plain" with the text (copy only), prints
"ready X Y W H" (its place on the screen) once it is shown, "begin" when a drag starts, "sent TYPE"
for each answer it gives, then "failed REASON" when the drop was refused and "end" when the drag
is over, and quits then or after 60 seconds.
"""
import argparse
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

URI_LIST, TEXT = 1, 2


def say(line):
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--at", required=True)
    ap.add_argument("--uris", nargs="*", default=[])
    ap.add_argument("--text")
    args = ap.parse_args()
    x, y = (int(v) for v in args.at.split(","))

    win = Gtk.Window(title="drag source")
    win.set_decorated(False)
    win.set_default_size(160, 120)
    win.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    win.add(box)

    targets = []
    if args.uris:
        targets.append(Gtk.TargetEntry.new("text/uri-list", 0, URI_LIST))
    if args.text is not None:
        targets.append(Gtk.TargetEntry.new("text/plain", 0, TEXT))
        targets.append(Gtk.TargetEntry.new("UTF8_STRING", 0, TEXT))
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY)

    def on_get(_w, _ctx, data, info, _time):
        if info == URI_LIST:
            data.set_uris(args.uris)
            say("sent text/uri-list")
        elif info == TEXT:
            data.set_text(args.text, -1)
            say("sent text/plain")

    box.connect("drag-data-get", on_get)
    box.connect("drag-begin", lambda *_: say("begin"))
    box.connect("drag-end", lambda *_: (say("end"), GLib.timeout_add(300, Gtk.main_quit)))
    box.connect("drag-failed", lambda _w, _c, result: (say(f"failed {result.value_nick}"), False)[1])

    def shown(*_):
        def report():
            wx, wy = win.get_position()
            w, h = win.get_size()
            say(f"ready {wx} {wy} {w} {h}")
            return False
        GLib.timeout_add(200, report)

    win.connect("map-event", shown)
    win.show_all()
    GLib.timeout_add_seconds(60, Gtk.main_quit)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
