"""Writes the inputs of the progress tests:

    make_progress_inputs.py bulk DIR FILES KIB   DIR/<n>.bin, FILES files of KIB KiB each: a long
                                                 unpacking (each file repeats one random block, so
                                                 the packed executable stays small)
    make_progress_inputs.py png FILE             a 320x120 splash picture: a vertical gradient
                                                 with a band of splash_band_colour in its middle
    make_progress_inputs.py bmp FILE             the same picture as a 24-bit BMP
"""
import os
import random
import struct
import sys
import zlib

WIDTH, HEIGHT = 320, 120
BAND = (200, 40, 40)  # RGB of the band the tests look for


def pixel(x, y):
    if HEIGHT // 3 <= y < 2 * HEIGHT // 3:
        return BAND
    shade = 60 + 150 * y // HEIGHT
    return (shade // 3, shade // 2, shade)


def png():
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(WIDTH)) for y in range(HEIGHT))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


def bmp():
    stride = (WIDTH * 3 + 3) // 4 * 4
    rows = b""
    for y in reversed(range(HEIGHT)):  # bottom-up
        row = b"".join(bytes(reversed(pixel(x, y))) for x in range(WIDTH))
        rows += row + b"\0" * (stride - len(row))
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + 40 + len(rows), 0, 0, 14 + 40) + info + rows


def bulk(folder, files, kib):
    os.makedirs(folder, exist_ok=True)
    generator = random.Random(22)
    block = bytes(generator.getrandbits(8) for _ in range(4096))
    content = block * (kib // 4)
    for n in range(files):
        with open(os.path.join(folder, "%04d.bin" % n), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "bulk":
        bulk(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        with open(sys.argv[2], "wb") as f:
            f.write(png() if what == "png" else bmp())
