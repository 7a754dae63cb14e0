#!/usr/bin/env python3
"""Draws hello.exe's own icon: a warm orange disc with a white speech bubble, as
PNG-compressed 32-bit RGBA images (16 to 256 pixels) in one .ico file.
Usage: make_icon.py OUT.ico"""
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
SUPERSAMPLE = 3


def colour_at(x, y):
    if (x - 0.5) ** 2 + (y - 0.5) ** 2 > 0.46 ** 2:
        return (0, 0, 0, 0)
    in_bubble = (x - 0.5) ** 2 / 0.09 + (y - 0.45) ** 2 / 0.05 <= 1
    in_tail = 0.34 <= x <= 0.46 and 0.55 <= y <= 0.72 and (y - 0.55) <= (0.46 - x) * 1.4
    if in_bubble or in_tail:
        return (255, 255, 255, 255)
    return (240, 120 - int(50 * y), 30, 255)


def image(size):
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray([0])  # PNG filter type 0
        for px in range(size):
            samples = [colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                       for sy in range(n) for sx in range(n)]
            alpha = sum(s[3] for s in samples)
            if alpha == 0:
                row += bytes(4)
                continue
            row += bytes(sum(s[c] * s[3] for s in samples) // alpha for c in range(3))
            row.append(alpha // (n * n))
        rows.append(bytes(row))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    images = [image(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        side = 0 if size == 256 else size  # 256 is written as 0
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
