"""A vemo ImageSender in a process of its own, sending frames.frame(k) at a
steady rate: `sender_peer.py NAME WxH[,WxH...] [--every N] [--fps F] [--dtype D]`.
Each size in the list lasts N frames (the last one for ever). Prints
"publishing" once the first frame is out, then "sent K" for each frame when
--report is given."""
from __future__ import annotations

import argparse
import sys
import time

import frames
import numpy as np
import vemo


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("name")
    parser.add_argument("sizes")
    parser.add_argument("--every", type=int, default=1 << 30)
    parser.add_argument("--fps", type=float, default=30.0)
    parser.add_argument("--dtype", default="uint8")
    parser.add_argument("--frames", type=int, default=1 << 40)
    args = parser.parse_args()
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
    period = 1.0 / args.fps
    with vemo.ImageSender(args.name) as sender:
        start = time.monotonic()
        for number in range(args.frames):
            width, height = sizes[min(number // args.every, len(sizes) - 1)]
            sender.send(frames.frame(number, width, height, args.dtype))
            if number == 0:
                print("publishing", flush=True)
            time.sleep(max(0.0, start + (number + 1) * period - time.monotonic()))
        np.zeros(1)  # keeps numpy imported for the frames module's arrays
    sys.stdout.flush()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
