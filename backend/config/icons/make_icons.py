#!/usr/bin/env python3
"""Draws the program's icons: three horizontal strokes, like lines of writing.

Run once when the drawing changes; the PNG files it writes are kept in the repository.
  python3 make_icons.py
"""
import struct
import zlib


def png(path, size, pixel):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            row += bytes(pixel(x, y, size))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


# Strokes as fractions of the side: (left, right, centre y); the last line is shorter.
STROKES = [(0.22, 0.78, 0.34), (0.22, 0.78, 0.50), (0.22, 0.60, 0.66)]
THICK = 0.075


def on_stroke(x, y, size):
    u, v = (x + 0.5) / size, (y + 0.5) / size
    for left, right, cy in STROKES:
        if left <= u <= right and abs(v - cy) <= THICK / 2:
            return True
    return False


def app_icon(x, y, size):
    # A rounded square in deep ink with cream strokes.
    u, v = (x + 0.5) / size, (y + 0.5) / size
    r = 0.2
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r or u < 0.02 or v < 0.02 or u > 0.98 or v > 0.98:
        return (0, 0, 0, 0)
    if on_stroke(x, y, size):
        return (245, 238, 225, 255)
    return (38, 44, 58, 255)


def glyph(colour):
    def pixel(x, y, size):
        return (*colour, 255) if on_stroke(x, y, size) else (0, 0, 0, 0)
    return pixel


if __name__ == "__main__":
    for s in (32, 64, 128, 256, 512):
        png(f"{s}x{s}.png", s, app_icon)
    png("128x128@2x.png", 256, app_icon)
    png("icon.png", 512, app_icon)
    png("tray-dark.png", 32, glyph((255, 255, 255)))   # white glyph, for dark themes
    png("tray-light.png", 32, glyph((0, 0, 0)))        # black glyph, for every other theme
