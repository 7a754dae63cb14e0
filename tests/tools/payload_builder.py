"""Builds attached data for test fixtures, byte by byte: records, end markers, zstd
frames (compressed by the zstd command, or raw blocks written here so that every
header field can be chosen), skippable frames, and the "QOZ" container.

    from payload_builder import *
    stream = record("app.dll", dll_bytes) + record("a\\b.txt", b"hi") + END
    payload = container(frame(stream))

A fixture file defines FIXTURES, a dict from fixture name to a function that returns
the payload bytes; make_payloads.py writes each one to <outdir>/<name>.qoz.
"""
import os
import struct
import subprocess

END = b"\0\0"
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
MAX_BLOCK = 131072


def name_units(name):
    """UTF-16LE bytes of a name given as str, or as a list of code units."""
    if isinstance(name, str):
        return name.encode("utf-16-le", "surrogatepass")
    return b"".join(struct.pack("<H", u) for u in name)


def record(name, content, size=None):
    """One record; size overrides the size field (to lie about the content)."""
    if size is None:
        size = len(content)
    return name_units(name) + b"\0\0" + struct.pack("<Q", size) + content


def records(pairs):
    return b"".join(record(n, c) for n, c in pairs) + END


# XXH64, for the content checksums of hand-made frames.
P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                      0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)
M64 = (1 << 64) - 1


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def _round(acc, lane):
    acc = (acc + lane * P2) & M64
    return (_rotl(acc, 31) * P1) & M64


def _merge(acc, val):
    acc ^= _round(0, val)
    return (acc * P1 + P4) & M64


def xxh64(data, seed=0):
    n = len(data)
    i = 0
    if n >= 32:
        v1, v2, v3, v4 = (seed + P1 + P2) & M64, (seed + P2) & M64, seed, (seed - P1) & M64
        while i + 32 <= n:
            a, b, c, d = struct.unpack_from("<4Q", data, i)
            v1, v2, v3, v4 = _round(v1, a), _round(v2, b), _round(v3, c), _round(v4, d)
            i += 32
        h = (_rotl(v1, 1) + _rotl(v2, 7) + _rotl(v3, 12) + _rotl(v4, 18)) & M64
        for v in (v1, v2, v3, v4):
            h = _merge(h, v)
    else:
        h = (seed + P5) & M64
    h = (h + n) & M64
    while i + 8 <= n:
        (k,) = struct.unpack_from("<Q", data, i)
        h ^= _round(0, k)
        h = (_rotl(h, 27) * P1 + P4) & M64
        i += 8
    if i + 4 <= n:
        (k,) = struct.unpack_from("<I", data, i)
        h ^= (k * P1) & M64
        h = (_rotl(h, 23) * P2 + P3) & M64
        i += 4
    while i < n:
        h ^= (data[i] * P5) & M64
        h = (_rotl(h, 11) * P1) & M64
        i += 1
    h ^= h >> 33
    h = (h * P2) & M64
    h ^= h >> 29
    h = (h * P3) & M64
    h ^= h >> 32
    return h


def raw_frame(data, window_log=17, checksum=True, bad_checksum=False, dictionary_id=None):
    """A zstd frame of raw (stored) blocks with an explicit window descriptor:
    window = 2**window_log bytes (10 <= window_log <= 41)."""
    fhd = 0x00
    if checksum:
        fhd |= 0x04
    dict_bytes = b""
    if dictionary_id is not None:
        fhd |= 0x03
        dict_bytes = struct.pack("<I", dictionary_id)
    out = bytearray(ZSTD_MAGIC + bytes([fhd, (window_log - 10) << 3]) + dict_bytes)
    block_max = min(MAX_BLOCK, 1 << window_log)
    pos = 0
    while True:
        chunk = data[pos:pos + block_max]
        pos += len(chunk)
        last = pos >= len(data)
        header = (len(chunk) << 3) | (0 << 1) | (1 if last else 0)
        out += struct.pack("<I", header)[:3] + chunk
        if last:
            break
    if checksum:
        value = xxh64(bytes(data)) & 0xFFFFFFFF
        if bad_checksum:
            value ^= 1
        out += struct.pack("<I", value)
    return bytes(out)


def frame(data, level=3, window_log=None, checksum=True):
    """A real compressed frame made by the zstd command."""
    args = ["zstd", "-q", "-c", f"-{level}", "--check" if checksum else "--no-check"]
    if window_log is not None:
        args.append(f"--zstd=wlog={window_log}")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def skippable_frame(data, variant=0):
    return struct.pack("<II", 0x184D2A50 + variant, len(data)) + data


def container(compressed, magic=b"QOZ"):
    return magic + compressed


def pseudo_random(n, seed=1):
    """Deterministic, incompressible-looking bytes."""
    out = bytearray()
    x = seed or 1
    while len(out) < n:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += struct.pack("<I", x)
    return bytes(out[:n])


def fixture_dll(name):
    """Bytes of a fixture main library that the Windows build made, by file name;
    make_payloads.py passes their directory in TORVEL_FIXTURE_DLLS."""
    with open(os.path.join(os.environ["TORVEL_FIXTURE_DLLS"], name), "rb") as f:
        return f.read()
