"""A sender for the OBS benchmark, in a process of its own: publishes a
WIDTHxHEIGHT frame at about FPS frames a second, each with its number in
the bits of its top row's first 32 pixels, and prints "FRAME MONOTONIC_NS"
as each goes out (CLOCK_MONOTONIC, which every process shares). With FPS 0
it publishes one frame and then keeps the sender up without a new one.

    python -m bench.hosts.obs_stamped_sender NAME WIDTH HEIGHT FPS
"""
from __future__ import annotations

import sys
import time

import _vemo_core
import numpy as np

from bench.measure.gl_context import create_context

STAMP_BITS = 32


def stamp_row(frame: int) -> np.ndarray:
    """The 32 pixels that carry a frame number: red 255 for a set bit."""
    row = np.zeros((1, STAMP_BITS, 4), dtype=np.uint8)
    row[0, :, 3] = 255
    for bit in range(STAMP_BITS):
        if frame >> bit & 1:
            row[0, bit, 0] = 255
    return row


def read_stamp(row: np.ndarray) -> int:
    """The frame number in 32 RGBA pixels, as stamp_row wrote them."""
    return sum(1 << bit for bit in range(STAMP_BITS) if row[bit, 0] >= 128)


def main() -> None:
    name, width, height, fps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    ctx = create_context()
    texture = ctx.texture((width, height), 4)
    noise = (np.arange(width * height * 4, dtype=np.uint32) * np.uint32(2654435761)) >> np.uint32(24)
    pixels = noise.astype(np.uint8).reshape(height, width, 4)
    pixels[..., 3] = 255
    texture.write(pixels.tobytes())
    sender = _vemo_core.SenderWrapper(name, width, height)
    frame = 0
    next_due = time.monotonic()
    try:
        if fps <= 0:
            sender.send_texture(texture.glo)
            print(0, time.monotonic_ns(), flush=True)
            while True:
                time.sleep(1.0)
        interval = 1.0 / fps
        while True:
            frame += 1
            # OpenGL's rows go bottom first: the top row is the last one.
            texture.write(stamp_row(frame).tobytes(), viewport=(0, height - 1, STAMP_BITS, 1))
            sender.send_texture(texture.glo)
            print(frame, time.monotonic_ns(), flush=True)
            next_due += interval
            time.sleep(max(0.0, next_due - time.monotonic()))
    except (BrokenPipeError, KeyboardInterrupt):
        pass
    finally:
        sender.release()


if __name__ == "__main__":
    main()
