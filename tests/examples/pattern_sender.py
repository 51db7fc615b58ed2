"""Test helper: publishes a known still picture under a sender name.

Each line on standard input, "WIDTHxHEIGHT SEED", (re)makes the sender at that
size with a picture drawn from SEED (see `picture`) and keeps sending it; the
helper prints "sending WxH" once the first frame of each has gone out. It ends
when standard input closes.
"""
import selectors
import sys
import time

import _vemo_core
import moderngl
import numpy as np


def picture(width: int, height: int, seed: int) -> np.ndarray:
    """Random opaque RGBA8 texels, row 0 first (the bottom row in OpenGL)."""
    texels = np.random.default_rng(seed).integers(0, 256, (height, width, 4), dtype=np.uint8)
    texels[..., 3] = 255
    return texels


def main() -> None:
    name = sys.argv[1]
    ctx = moderngl.create_standalone_context(backend="egl")
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ)
    sender = texture = None
    while True:
        if selector.select(timeout=0 if sender else None):
            line = sys.stdin.readline()
            if not line:
                break
            size, seed = line.split()
            width, height = (int(v) for v in size.split("x"))
            if sender:
                sender.release()
                texture.release()
            texture = ctx.texture((width, height), 4, picture(width, height, int(seed)).tobytes())
            sender = _vemo_core.SenderWrapper(name, width, height)
            sender.send_texture(texture.glo)
            print(f"sending {width}x{height}", flush=True)
        sender.send_texture(texture.glo)
        time.sleep(0.02)


if __name__ == "__main__":
    main()
