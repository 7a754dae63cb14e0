#!/usr/bin/env python3
"""make_payloads.py FIXTURES.py OUTDIR [--list]: writes OUTDIR/<name>.qoz for each
entry of the FIXTURES dict that FIXTURES.py defines; --list prints the names."""
import importlib.util
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main():
    spec = importlib.util.spec_from_file_location("fixtures", sys.argv[1])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    if "--list" in sys.argv:
        print(";".join(sorted(module.FIXTURES)))
        return
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for name, make in sorted(module.FIXTURES.items()):
        data = make()
        path = os.path.join(out, name + ".qoz")
        try:
            with open(path, "rb") as f:
                if f.read() == data:
                    continue  # unchanged: keep the time stamp, so nothing relinks
        except FileNotFoundError:
            pass
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
