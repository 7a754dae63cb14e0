"""Compressed inputs for the in-process reader tests; the content is pseudo_random(),
not a record stream: the reader doesn't look at what it decodes."""
from payload_builder import container, frame, pseudo_random, raw_frame, skippable_frame

RANDOM = pseudo_random(400000, seed=21)
SPLIT = 131073  # one byte past the first decode window


def zeros_then_random():
    return b"\0" * (4 << 20) + pseudo_random(1000, seed=22)


FIXTURES = {
    "reader_one_frame": lambda: container(frame(RANDOM)),
    "reader_three_frames": lambda: container(raw_frame(RANDOM[:SPLIT]) + skippable_frame(b"x" * 10) +
                                             frame(RANDOM[SPLIT:SPLIT + 7], level=1) +
                                             frame(RANDOM[SPLIT + 7:], checksum=False)),
    "reader_compressible": lambda: container(frame(zeros_then_random(), level=19)),
}
