#!/usr/bin/env python3
"""make_tree.py DIR [MIB]: writes a deterministic application-like tree of about MIB
MiB (default 400) in a few thousand files: nested folders, non-ASCII names, a few big
files, many small ones; some incompressible, some text-like."""
import os
import random
import sys


def text_like(rng, n):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"module", b"import", b"return", b"value",
             b"0x%04x" % rng.randrange(65536), b"\n", b"    ", b"(", b")", b"=", b","]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + b" "
    return bytes(out[:n])


def main():
    root = sys.argv[1]
    total = int(sys.argv[2]) << 20 if len(sys.argv) > 2 else 400 << 20
    rng = random.Random(20261215)
    folders = [""]
    for i in range(120):
        parent = rng.choice(folders)
        name = rng.choice(["lib", "data", "res", "plugins", "locale", "ÿ_données", "модули", "資料"])
        folders.append(os.path.join(parent, f"{name}{i}") if parent else f"{name}{i}")
    written = 0
    count = 0
    # A few big files first, then small ones until the total is reached.
    sizes = [rng.randrange(8 << 20, 16 << 20) for _ in range(16)]
    while written + sum(sizes) < total:
        sizes.append(rng.choice([0, 1, rng.randrange(2, 4096), rng.randrange(4096, 65536),
                                 rng.randrange(65536, 600000)]))
    for size in sizes:
        folder = os.path.join(root, rng.choice(folders))
        os.makedirs(folder, exist_ok=True)
        extension = rng.choice([".dll", ".pyd", ".dat", ".txt", ".json", ".bin"])
        path = os.path.join(folder, f"f{count:05d}{extension}")
        content = rng.randbytes(size) if rng.random() < 0.6 else text_like(rng, size)
        with open(path, "wb") as f:
            f.write(content)
        written += size
        count += 1
    print(f"{count} files, {written / (1 << 20):.1f} MiB in {root}")


if __name__ == "__main__":
    main()
