"""Attached data for the robustness tests (see tests/tools/payload_builder.py).

damage_*: valid payloads that robustness_damage_test copies and damages case by case.
Each ends in `SLACK` zero bytes after its frames: trailing bytes that the launcher never
decodes, and room for damaged payloads that grow (duplicated frames, trailing garbage).
Every frame that holds bytes of the main library carries a content checksum, so that a
damaged main library is refused by the decoder instead of being loaded.

The others are single-purpose payloads of the fault, load and large-data tests.
"""
import os
import struct

from payload_builder import (END, ZSTD_MAGIC, container, fixture_dll, frame, pseudo_random,
                             raw_frame, record, skippable_frame)

SLACK = 4096
MAIN = "probe.dll"


def _others():
    text = b"".join(b"line %03d of the notes that come with the application\r\n" % i
                    for i in range(8))
    pattern = bytes(range(256)) * 800  # 200 KiB, compressible, spans several windows
    return [
        ("readme.txt", text),
        ("data\\nested\\values.bin", pseudo_random(5000, seed=7)),
        ("empty.dat", b""),
        ("big\\pattern.bin", pattern),
        ("data\\last.txt", b"the last record"),
    ]


def _stream():
    main = record(MAIN, fixture_dll(MAIN))
    rest = b"".join(record(n, c) for n, c in _others()) + END
    return main, rest


def damage_single():
    main, rest = _stream()
    return container(frame(main + rest, level=3, checksum=True) + bytes(SLACK))


def damage_frames():
    # Three frames cut at arbitrary bytes (inside the second record's name and inside
    # values.bin), a skippable frame between the last two; the unchecked middle frame
    # holds no byte of the main library.
    main, rest = _stream()
    stream = main + rest
    cut1 = len(main) + 7
    cut2 = len(main) + 1200
    return container(frame(stream[:cut1], level=3, checksum=True) +
                     frame(stream[cut1:cut2], level=1, checksum=False) +
                     skippable_frame(b"skipped by the decoder", variant=5) +
                     frame(stream[cut2:], level=19, checksum=True) + bytes(SLACK))


def damage_raw():
    # Stored blocks: names, size fields and content lie in the compressed input as they
    # are, so damage to them reaches the record loop. The main library's content has a
    # frame of its own, with a checksum and the largest window the launcher accepts.
    dll = fixture_dll(MAIN)
    main_head = record(MAIN, b"", size=len(dll))
    rest = b"".join(record(n, c) for n, c in _others()) + END
    return container(raw_frame(main_head, window_log=17, checksum=False) +
                     raw_frame(dll, window_log=27, checksum=True) +
                     raw_frame(rest, window_log=17, checksum=False) + bytes(SLACK))


def fill_disk():
    # The main library, then 8 MiB that can't fit on the small file system of the test.
    stream = record(MAIN, fixture_dll(MAIN)) + record("fill\\big.bin", bytes(8 << 20)) + END
    return container(frame(stream, level=3))


def _rle_frame_of_blocks(blocks):
    """A frame without checksum from (kind, bytes_or_value, size) blocks: kind "raw"
    stores bytes, kind "rle" repeats one byte value size times."""
    out = bytearray(ZSTD_MAGIC + bytes([0x00, (17 - 10) << 3]))
    for i, (kind, value, size) in enumerate(blocks):
        last = 1 if i == len(blocks) - 1 else 0
        if kind == "raw":
            for start in range(0, len(value), LARGE_BLOCK):
                piece = value[start:start + LARGE_BLOCK]
                end = last if start + LARGE_BLOCK >= len(value) else 0
                out += struct.pack("<I", (len(piece) << 3) | end)[:3] + piece
        else:
            out += struct.pack("<I", (size << 3) | (1 << 1) | last)[:3] + bytes([value])
    return bytes(out)


LARGE_SIZE = (4 << 30) + 12345  # more than 4 GiB, not a multiple of any chunk size
LARGE_BLOCK = 131072


def large_byte(block_index):
    """The byte value that fills block `block_index` of the large record."""
    return (block_index * 7 + 1) & 0xFF


def large_record():
    # The content is one RLE block per 128 KiB, each block of its own byte value, so that
    # a misplaced chunk shows; 32769 blocks take 4 bytes each in the frame.
    head = record(MAIN, fixture_dll(MAIN)) + record("large\\huge.bin", b"", size=LARGE_SIZE)
    blocks = [("raw", head, len(head))]
    left, index = LARGE_SIZE, 0
    while left > 0:
        n = min(left, LARGE_BLOCK)
        blocks.append(("rle", large_byte(index), n))
        left -= n
        index += 1
    blocks.append(("raw", END, 2))
    return container(_rle_frame_of_blocks(blocks))


def names(*names_and_contents):
    return lambda: container(frame(record(MAIN, fixture_dll(MAIN)) +
                                   b"".join(record(n, c) for n, c in names_and_contents) + END))


# Names that would put a record outside the target directory, or into a device in place
# of a file (tests/support/hostile_names.txt); each comes after the main library.
def _hostile_names():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                        "hostile_names.txt")
    with open(path, encoding="utf-8") as listing:
        lines = [line.rstrip("\n") for line in listing]
    return dict(line.split("\t", 1) for line in lines if line and not line.startswith("#"))


HOSTILE_NAMES = _hostile_names()

FIXTURES = {
    "damage_single": damage_single,
    "damage_frames": damage_frames,
    "damage_raw": damage_raw,
    "fill_disk": fill_disk,
    "large_record": large_record,
    "app_files": names(("readme.txt", b"notes"), ("data\\held.txt", b"held open"),
                       ("data\\locked.txt", b"made read-only")),
}
FIXTURES.update({fixture: names((name, b"must not be written\r\n")) for fixture, name in HOSTILE_NAMES.items()})
