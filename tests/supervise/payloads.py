"""Attached data for the child-process tests, made record by record: a first record
that is no library and a library without run_code (both refused by the packer), and
records in an order of their own with a long run of zeros written cheaply, for an
unpacking that a console event interrupts."""
import os
import struct

from payload_builder import END, ZSTD_MAGIC, container, frame, record

DLLS = os.environ.get("TORVEL_FIXTURE_DLLS", "")

# Size of the record that is being written when the test's console event arrives: far
# more than the clean-up's retries (about two seconds) could see written, so that the
# folder is gone at the end only when the writer itself stops for the stop.
LARGE_RECORD_SIZE = 5 << 30


def dll(name):
    with open(os.path.join(DLLS, name), "rb") as f:
        return f.read()


def rle_frame(parts):
    """A zstd frame without checksum from parts: ("raw", bytes) for stored blocks and
    ("rle", byte, count) for runs of one byte, so that a long run costs a few bytes."""
    window_log = 17
    block_max = 1 << window_log
    blocks = []
    for part in parts:
        if part[0] == "raw":
            data = part[1]
            for pos in range(0, len(data), block_max):
                chunk = data[pos:pos + block_max]
                blocks.append((0, len(chunk), chunk))
        else:
            _, value, count = part
            while count > 0:
                n = min(count, block_max)
                blocks.append((1, n, bytes([value])))
                count -= n
    out = bytearray(ZSTD_MAGIC + bytes([0x00, (window_log - 10) << 3]))
    for i, (kind, size, content) in enumerate(blocks):
        last = 1 if i == len(blocks) - 1 else 0
        out += struct.pack("<I", (size << 3) | (kind << 1) | last)[:3] + content
    return bytes(out)


def interrupted_unpack():
    # The main library, a file in a\, then one record of several GiB of zeros in b\ (the
    # event comes while it is being written), the last one.
    def header(name, size):
        return name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", size)
    head = record("probe.dll", dll("probe.dll")) + record("a\\first.txt", b"first") + \
        header("b\\large.bin", LARGE_RECORD_SIZE)
    return container(rle_frame([("raw", head), ("rle", 0, LARGE_RECORD_SIZE), ("raw", END)]))


# Files written before the large record in closes_pending: more than the close pool's
# workers can close while the clean-up's retries last, once each close is made slow.
PENDING_FILES = 40


def closes_pending():
    # The main library, small files in f\ (their closes still pending in the pool when the
    # event comes, once the test makes every close slow), then a record of several GiB of
    # zeros in b\, the last one.
    def header(name, size):
        return name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", size)
    head = record("probe.dll", dll("probe.dll")) + b"".join(
        record(f"f\\{i:02}.txt", b"pending %d" % i) for i in range(PENDING_FILES)) + \
        header("b\\large.bin", LARGE_RECORD_SIZE)
    return container(rle_frame([("raw", head), ("rle", 0, LARGE_RECORD_SIZE), ("raw", END)]))


def planted_link():
    # The main library, a long run of zeros (time for a program that watches the temporary
    # folder to put a link named data into the fresh folder), then data\\greeting.txt.
    def header(name, size):
        return name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", size)
    size = 2 << 30
    head = record("probe.dll", dll("probe.dll")) + header("zeros.bin", size)
    tail = record("data\\greeting.txt", b"written by the launcher") + END
    return container(rle_frame([("raw", head), ("rle", 0, size), ("raw", tail)]))


def deep_tree():
    # Seven nested folders of 50 characters (the deepest folder's path is over 360 units
    # once unpacked), a name of the longest length a record may have (1023 units, a
    # folder path of about 1070 units under the temporary folder), and a long file name
    # under a shallow folder.
    seven = "\\".join(chr(ord("a") + i) * 50 for i in range(7))
    longest = "\\".join(str(i) * 100 for i in range(10)) + "\\" + "z" * 9 + ".txt"
    assert len(longest) == 1023
    shallow = "shallow\\" + "f" * 246 + ".txt"
    files = [("probe.dll", dll("probe.dll")), (seven + "\\file.txt", b"seven"), (seven + "\\g\\x", b"x"),
             (longest, b"longest"), (shallow, b"long file name"), ("top.txt", b"top")]
    return container(frame(b"".join(record(name, content) for name, content in files) + END))


FIXTURES = {
    "not_a_library": lambda: container(frame(record("app.dll", b"This is a text file, not a library.\r\n")
                                             + END)),
    "no_run_code": lambda: container(frame(record("no_run_code.dll", dll("no_run_code.dll")) + END)),
    "interrupted_unpack": interrupted_unpack,
    "closes_pending": closes_pending,
    "deep_tree": deep_tree,
    "planted_link": planted_link,
}
