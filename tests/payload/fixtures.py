"""Attached data for the reader, format and extraction tests. Each payload is attached
as it stands to tests/payload/<name>.exe. The expected trees are restated in
the tests that run them (extraction_test.cpp); keep
them in step."""
import struct

from payload_builder import (END, container, fixture_dll, frame, pseudo_random, raw_frame,
                             record, skippable_frame)


def probe():
    return record("probe.dll", fixture_dll("probe.dll"))


# The record stream that every framing fixture carries: the probe, then three files.
def small_parts():
    return [
        probe(),
        record("first.txt", b"first record after the main library"),
        record("split\\name_here.txt", pseudo_random(3000, seed=31)),
        record("after.bin", pseudo_random(5000, seed=32)),
    ]


def small_stream():
    return b"".join(small_parts()) + END


def offset_of(index):
    """Byte offset of record index in small_stream()."""
    return sum(len(p) for p in small_parts()[:index])


def split_in_name():
    """Inside the name of record 2, at an odd byte (the middle of its 4th code unit)."""
    return offset_of(2) + 7


def split_in_size():
    """Inside the size field of record 3, 3 bytes into it."""
    return offset_of(3) + len("after.bin".encode("utf-16-le")) + 2 + 3


def split_frames(cut, between=b""):
    s = small_stream()
    return container(frame(s[:cut]) + between + frame(s[cut:]))


# The tree fixture: content sizes around the write chunk and the decode window,
# nesting, replacement, names differing in case only, astral names.
SIZES = [(0, 0), (1, 2), (32767, 3), (32768, 4), (32769, 5), (65536, 6), (1048579, 7)]
LONG_NAME = "\\".join(["n" * 200] * 5) + "\\" + "x" * 14 + ".txt"          # 1023 units
DEEP_NAME = "d\\" * 511 + "f"                                                  # 1023 units, 511 levels
TOO_LONG_NAME = "\\".join(["n" * 200] * 5) + "\\" + "x" * 15 + ".txt"      # 1024 units
assert len(LONG_NAME) == 1023 and len(DEEP_NAME) == 1023 and len(TOO_LONG_NAME) == 1024


def tree():
    parts = [probe()]
    parts += [record(f"size_{n}", pseudo_random(n, seed=s)) for n, s in SIZES]
    parts += [
        record("a\\b\\c\\three.txt", b"three levels down"),
        record("twice.txt", b"the earlier record, longer than the later one"),
        record("Case\\upper.txt", b"upper"),
        record("case\\lower.txt", b"lower"),
        record("astral_\U0001F600\U00010437.txt", b"astral"),
        record("\U0001F4C1\\inside.txt", b"inside an astral directory"),
        record("twice.txt", b"later"),
    ]
    return container(frame(b"".join(parts) + END))


def longest_names():
    return container(frame(probe() + record(LONG_NAME, b"longest name") +
                           record(DEEP_NAME, b"deepest nesting") + END))


# Reads that straddle decode windows. With one frame and all input at hand, every
# decoder call fills the 131072-byte window, so window boundaries fall at multiples of
# 131072 in the record stream. Filler records place the next boundary at a chosen
# offset into the following record, or into the end marker.
WINDOW = 131072
BOUNDARY_CASES = [
    ("name", 3),   # inside a name unit: one byte in each window
    ("name", 4),   # between two name units
    ("size", 1),   # inside the size field
    ("size", 7),
    ("record", 0),  # exactly at the start of a record
    ("end", 1),    # inside the end marker
]


def boundary_name(k):
    return f"w\\r{k}.bin"


def window_boundaries():
    parts = [probe()]
    position = len(parts[0])
    for k, (field, offset) in enumerate(BOUNDARY_CASES):
        name_bytes = len(boundary_name(k).encode("utf-16-le")) + 2
        into = {"name": offset, "size": name_bytes + offset, "record": 0, "end": offset}[field]
        boundary = (position // WINDOW + 1) * WINDOW
        filler_header = len(record(f"w\\fill{k}", b""))
        if boundary - into - position < filler_header:
            boundary += WINDOW
        filler = record(f"w\\fill{k}", pseudo_random(boundary - into - position - filler_header, seed=50 + k))
        parts.append(filler)
        position += len(filler)
        assert position + into == boundary
        if field == "end":
            break
        parts.append(record(boundary_name(k), pseudo_random(100, seed=60 + k)))
        position += len(parts[-1])
    return container(frame(b"".join(parts) + END))


def first():
    return record("first.txt", b"first")


def with_second(name):
    return lambda: container(frame(first() + record(name, b"refused") + END))


# Names that would leave the target directory, each after a good first record.
REFUSED = {
    "refused_absolute": "C:\\torvel_refused_x",
    "refused_drive_relative": "C:torvel_refused_x",
    "refused_leading_backslash": "\\torvel_refused_x",
    "refused_leading_slash": "/torvel_refused_x",
    "refused_stream": "a:b",
    "refused_dotdot": "..",
    "refused_dot": ".",
    "refused_empty_component": "a\\\\b",
    "refused_slash_dotdot": "a/../b",
    "refused_climb": "a\\..\\..\\torvel_refused_x",
    "refused_dot_component": "a\\.\\b",
    "refused_trailing_slash": "a/",
    "refused_astral_climb": "\U0001F600\\..\\..\\torvel_refused_x",
}


def size_beyond_stream():
    # 100000 bytes announced; the content, the next record and the end marker
    # give 35030: one whole chunk of 32768 can be written, the second can't be read.
    return container(frame(first() + record("big.bin", pseudo_random(30000, seed=41), size=100000) +
                           record("after.txt", pseudo_random(5000, seed=42)) + END))


def size_beyond_4gib():
    # A size above 4 GiB whose low 32 bits (5) would fit: it must be read as 64 bits.
    return container(frame(first() + record("big.bin", pseudo_random(40000, seed=43), size=(1 << 32) + 5) +
                           record("after.txt", b"after") + END))


def cache_capacity():
    # More directories than the cache holds (1024 entries, the profile folder and the
    # target directory among them), then a second file in each of the last ones.
    parts = [probe()]
    parts += [record(f"c\\d{i:04d}\\one", b"1") for i in range(1030)]
    parts += [record(f"c\\d{i:04d}\\two", b"2") for i in range(1015, 1030)]
    return container(frame(b"".join(parts) + END))


def far_ahead():
    # 64 MiB of zeros, which decode far faster than they are written, then many small files:
    # the decoding runs ahead of the writer by the whole ring, and its windows must still come
    # out in order.
    parts = [probe(), record("a_large.bin", bytes(64 << 20))]
    parts += [record(f"small\\{i:03d}.txt", pseudo_random(100 + i, seed=200 + i)) for i in range(400)]
    return container(frame(b"".join(parts) + END))


FIXTURES = {
    # Framing: all of these carry small_stream().
    "frames_split_in_name": lambda: split_frames(split_in_name()),
    "frames_split_in_size": lambda: split_frames(split_in_size()),
    "frames_skippable_between": lambda: split_frames(split_in_name(), skippable_frame(b"skip me " * 64, 5)),
    "frames_skippable_first_and_empty": lambda: container(
        skippable_frame(b"leading") + frame(b"") + frame(small_stream())),
    "window_128mib": lambda: container(raw_frame(small_stream(), window_log=27)),
    "trailing_bytes_after_end": lambda: container(
        frame(small_stream()) + b"\0" + struct.pack("<Q", 123456) + b"\0\0\0" + b"not a zstd frame"),
    # Framing errors.
    "window_256mib": lambda: container(raw_frame(small_stream(), window_log=28)),
    "checksum_mismatch": lambda: container(
        raw_frame(small_stream()[:split_in_name()], bad_checksum=True) +
        raw_frame(small_stream()[split_in_name():])),
    "dictionary_id": lambda: container(raw_frame(small_stream(), dictionary_id=7)),
    "trailing_bytes_without_end": lambda: container(frame(small_stream()[:-2]) + b"not a zstd frame"),
    "stream_without_end": lambda: container(frame(small_stream()[:-2])),
    "truncated_frame": lambda: container(frame(small_stream())[:-2000]),
    "not_zstd": lambda: container(b"plain bytes where a zstd frame should begin"),
    "wrong_magic": lambda: container(frame(small_stream()), magic=b"QOX"),
    # Extraction.
    "tree": tree,
    "longest_names": longest_names,
    "window_boundaries": window_boundaries,
    "probe_and_file": lambda: container(frame(probe() + record("other.txt", b"other") + END)),
    "empty_list": lambda: container(frame(END)),
    "name_trailing_backslash": with_second("dir\\"),
    "name_1024_units": with_second(TOO_LONG_NAME),
    "refused_first_record": lambda: container(frame(record("..\\torvel_refused.dll", b"x") + END)),
    "size_beyond_stream": size_beyond_stream,
    "size_beyond_4gib": size_beyond_4gib,
    "cache_capacity": cache_capacity,
    "far_ahead": far_ahead,
    "main_in_subdirectory": lambda: container(frame(
        record("bin\\probe.dll", fixture_dll("probe.dll")) + record("other.txt", b"other") + END)),
    "file_as_directory": lambda: container(frame(record("f", b"a file") + record("f\\x.txt", b"x") + END)),
}
FIXTURES.update({k: with_second(v) for k, v in REFUSED.items()})
