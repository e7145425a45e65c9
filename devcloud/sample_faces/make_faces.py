#!/usr/bin/python3
"""Draws the bundled demo face pictures: small PNGs of simple cartoon faces,
made here with the standard library so the demo needs no downloads."""
import math
import os
import struct
import sys
import zlib

SIZE = 96
PEOPLE = [("alice", (236, 200, 170)), ("bob", (200, 160, 120)), ("carol", (250, 220, 190)),
          ("dave", (170, 120, 90)), ("erin", (230, 190, 160))]


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def face(skin, seed):
    rows = []
    c = SIZE / 2
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            px = (40 + seed * 30 % 200, 60, 120 + seed * 17 % 100)  # background
            if (x - c) ** 2 / 36 ** 2 + (y - c) ** 2 / 42 ** 2 <= 1:
                px = skin
            for ex in (c - 14, c + 14):
                if (x - ex) ** 2 + (y - c + 10) ** 2 <= 25:
                    px = (30, 30, 30)
            if abs(math.hypot(x - c, y - c + 4) - 20) < 2 and y > c + 4:
                px = (160, 40, 40)
            row.extend(px)
        rows.append(row)
    return png(SIZE, SIZE, rows)


def main(out):
    os.makedirs(out, exist_ok=True)
    for i, (name, skin) in enumerate(PEOPLE):
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(face(skin, i + 1))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
