#!/usr/bin/env python3
"""Draws hello.exe's own icon: a warm orange disc with a white speech bubble, as
PNG-compressed 32-bit RGBA images (16 to 256 pixels) in one .ico file.
Usage: make_icon.py OUT.ico"""
import os
import sys

# The .ico writer is the launcher's own (resources/icon_file.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources"))
from icon_file import write_icon  # noqa: E402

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


if __name__ == "__main__":
    write_icon(sys.argv[1], colour_at, SIZES, SUPERSAMPLE)
