#!/usr/bin/env python3
"""Draws the launcher's icon: six PNG-compressed 32-bit RGBA images (16 to 256
pixels) in one .ico file. Usage: make_icon.py OUT.ico

The picture: a rounded square in deep teal holding a white arrow that leaves an
open box, for "one file that unpacks and runs". Drawn with supersampling so that
the small sizes stay smooth; deterministic, so the build is reproducible.
"""
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
SUPERSAMPLE = 4


def inside_rounded_square(x, y, margin, radius):
    lo, hi = margin, 1.0 - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_arrow(x, y):
    # Shaft and head pointing up, centred.
    if 0.44 <= x <= 0.56 and 0.30 <= y <= 0.62:
        return True
    if 0.16 <= y <= 0.34:
        half = (y - 0.16) * 0.9
        return abs(x - 0.5) <= half
    return False


def inside_box(x, y):
    # An open tray under the arrow.
    if 0.22 <= x <= 0.78 and 0.70 <= y <= 0.80:
        return True
    if (0.22 <= x <= 0.32 or 0.68 <= x <= 0.78) and 0.56 <= y <= 0.80:
        return True
    return False


def colour_at(x, y):
    if not inside_rounded_square(x, y, 0.04, 0.18):
        return (0, 0, 0, 0)
    if inside_arrow(x, y) or inside_box(x, y):
        return (255, 255, 255, 255)
    shade = int(40 * y)
    return (0, 110 - shade // 2, 120 - shade, 255)


def draw(size):
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray([0])  # PNG filter type 0
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = colour_at((px + (sx + 0.5) / n) / size,
                                           (py + (sy + 0.5) / n) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] // (n * n)
            if acc[3]:
                row += bytes((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], alpha))
            else:
                row += bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size, raw):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def main():
    images = [draw(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        dim = 0 if size == 256 else size  # 256 is written as 0
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
