"""The vemo ends of the PipeWire benchmark rows, each a process of its own so
that its CPU is counted with the rest of the path.

    produce NAME WIDTH HEIGHT FPS   a vemo ImageSender that fills each frame in
                                    its slot (sender.frame(): no copy, as a
                                    GStreamer source fills a buffer of its sink's
                                    pool) and stamps it as pipewire_stamp.c does:
                                    frame number and CLOCK_MONOTONIC ns, the
                                    first 16 bytes of the top row. FPS 0: as fast
                                    as it can.
    consume NAME                    a vemo ImageReceiver; a line "NUMBER STAMP_NS
                                    ARRIVAL_NS BYTES" for each frame it takes.
"""
from __future__ import annotations

import signal
import sys
import time

import numpy as np
import vemo


def produce(name: str, width: int, height: int, fps: int) -> None:
    period = 1.0 / fps if fps > 0 else 0.0
    stamp = np.zeros(2, np.uint64)
    with vemo.ImageSender(name) as sender:
        number, due = 0, time.monotonic()
        while True:
            if period:
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                due = max(due + period, time.monotonic() - period)  # late: no burst to catch up
            with sender.frame(width, height) as image:
                image[...] = 128
                stamp[0], stamp[1] = number, time.monotonic_ns()
                image[0, :4] = stamp.view(np.uint8).reshape(4, 4)
            number += 1


def consume(name: str) -> None:
    with vemo.ImageReceiver(name) as receiver:
        out = None
        while True:
            got = receiver.receive(out, timeout=1.0)
            if got is None:
                continue
            now = time.monotonic_ns()
            out = got
            number, stamped = out[0, :4].reshape(16).view(np.uint64)
            print(f"{number} {stamped} {now} {out.nbytes}", flush=True)


def main(argv: list[str]) -> int:
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    if len(argv) == 5 and argv[0] == "produce":
        produce(argv[1], int(argv[2]), int(argv[3]), int(argv[4]))
    elif len(argv) == 2 and argv[0] == "consume":
        consume(argv[1])
    else:
        print(__doc__, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
