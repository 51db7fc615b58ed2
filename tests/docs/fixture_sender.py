"""A sender that a documentation snippet receives from, started by the
snippet test for a block marked `<!-- snippet: sender NAME -->`.

Publishes an animated 320x240 RGBA8 picture from memory under NAME, 60
frames a second for SECONDS (default 8: time for a bridge or a pipeline
started beside it to start and take frames), then withdraws the sender, as a
program that stops does, so that a snippet that receives until its sender
goes away ends; then waits to be stopped. Prints "sending" once the first
frame is out.
"""
from __future__ import annotations

import sys
import time

import numpy as np
import vemo


def main() -> None:
    name, seconds = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 8.0
    picture = np.zeros((240, 320, 4), np.uint8)
    picture[..., 3] = 255
    with vemo.ImageSender(name) as sender:
        end = time.monotonic() + seconds
        frame = 0
        while time.monotonic() < end:
            picture[..., 0] = frame % 256
            picture[:, (frame * 4) % 320, 1] = 255
            sender.send(picture)
            if frame == 0:
                print("sending", flush=True)
            frame += 1
            time.sleep(1 / 60)
    time.sleep(3600)


if __name__ == "__main__":
    main()
