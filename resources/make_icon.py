#!/usr/bin/env python3
"""Draws the launcher's icon: six PNG-compressed 32-bit RGBA images (16 to 256
pixels) in one .ico file. Usage: make_icon.py OUT.ico

The picture: a rounded square in deep teal holding a white arrow that leaves an
open box, for "one file that unpacks and runs". Drawn with supersampling so that
the small sizes stay smooth (resources/icon_file.py writes the file).
"""
import sys

from icon_file import write_icon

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


if __name__ == "__main__":
    write_icon(sys.argv[1], colour_at, SIZES, SUPERSAMPLE)
