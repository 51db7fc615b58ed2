"""A sender in a process of its own: publishes one random picture (of a seed)
over and over, until killed.

    picture_sender.py NAME WIDTH HEIGHT SEED

Prints "sending" once the first frame is published."""
from __future__ import annotations

import sys
import time

import moderngl
from gst_support import TextureSender, random_picture


def main() -> None:
    name, width, height, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    ctx = moderngl.create_standalone_context(backend="egl")
    sender = TextureSender(ctx, name, width, height)
    picture = random_picture(width, height, seed)
    sender.send(picture)
    print("sending", flush=True)
    while True:
        time.sleep(0.01)
        sender.send(picture)


if __name__ == "__main__":
    main()
