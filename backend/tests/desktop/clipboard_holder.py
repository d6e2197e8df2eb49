#!/usr/bin/env python3
"""Another program holding the X clipboard with several flavours at once (xclip holds only one).

  python3 clipboard_holder.py TARGET=FILE [TARGET=FILE ...]

takes the CLIPBOARD selection with a small GTK 3 window (never shown) and answers each TARGET with
the bytes of its FILE, as a browser that copied a selection offers "text/html" beside its text
targets. Prints "ready" once it owns the selection, "sent TARGET" for each answer, and quits when
another client takes the selection or after 60 seconds.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


def main():
    offers = []
    for arg in sys.argv[1:]:
        target, path = arg.rsplit("=", 1)  # (a target may hold "=": "text/plain;charset=utf-8")
        with open(path, "rb") as f:
            offers.append((target, f.read()))
    if not offers:
        say("usage: clipboard_holder.py TARGET=FILE ...")
        return 2

    # (an unrealized or invisible widget gets no selection requests: a realized window does)
    win = Gtk.Window()
    win.realize()
    clip = Gdk.SELECTION_CLIPBOARD
    for info, (target, _) in enumerate(offers):
        Gtk.selection_add_target(win, clip, Gdk.Atom.intern(target, False), info)

    def answer(_w, data, info, _time):
        target, body = offers[info]
        data.set(data.get_target(), 8, body)
        say(f"sent {target}")

    win.connect("selection-get", answer)
    win.connect("selection-clear-event", lambda *_: (Gtk.main_quit(), False)[1])

    def own():
        say("ready" if Gtk.selection_owner_set(win, clip, Gdk.CURRENT_TIME) else "failed to own the clipboard")
        return False

    GLib.idle_add(own)
    GLib.timeout_add_seconds(60, Gtk.main_quit)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
