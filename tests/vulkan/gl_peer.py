"""Test helper: the OpenGL side of the Vulkan tests, in a process of its own.

    gl_peer.py send NAME WIDTH HEIGHT [FORMAT]
        sends frame n of the examples' picture (see vulkan_frames.picture) as
        a texture of FORMAT (rgba8, rgba16f or rgba32f), about 60 a second,
        until standard input closes; prints "ready" after the first send
    gl_peer.py receive NAME OUT.rgba SECONDS
        receives into an RGBA8 texture for SECONDS after the first frame and
        writes the first frame it got to OUT.rgba, top row first; prints
        "received WxH"
"""
import sys
import threading
import time

import _vemo_core
import moderngl
import numpy as np
from vulkan_frames import picture

DTYPES = {"rgba8": "f1", "rgba16f": "f2", "rgba32f": "f4"}


def send(name: str, width: int, height: int, fmt: str) -> None:
    ctx = moderngl.create_standalone_context(backend="egl")
    texture = ctx.texture((width, height), 4, dtype=DTYPES[fmt])
    sender = _vemo_core.SenderWrapper(name, width, height)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    n = 0
    while not stop.is_set():
        # A texture's row 0 is the bottom of the picture.
        texture.write(np.ascontiguousarray(picture(width, height, n, fmt)[::-1]).tobytes())
        if not sender.send_texture(texture.glo):
            sys.exit("send failed")
        if n == 0:
            print("ready", flush=True)
        n += 1
        time.sleep(1 / 60)


def receive(name: str, out: str, seconds: float) -> None:
    ctx = moderngl.create_standalone_context(backend="egl")
    receiver = _vemo_core.ReceiverWrapper(name)
    deadline = time.monotonic() + 10
    first = None
    texture = None
    while time.monotonic() < deadline:
        if not receiver.is_updated():
            time.sleep(0.002)
            continue
        width, height = receiver.get_width(), receiver.get_height()
        if texture is None or texture.size != (width, height):
            texture = ctx.texture((width, height), 4)
        try:
            got = receiver.receive_texture(texture.glo)
        except RuntimeError:
            time.sleep(0.002)
            continue
        if got != (width, height):
            continue
        if first is None:
            first = np.frombuffer(texture.read(), np.uint8).reshape(height, width, 4)[::-1]
            deadline = time.monotonic() + seconds
    if first is None:
        sys.exit("no frame within 10 s")
    with open(out, "wb") as file:
        file.write(np.ascontiguousarray(first).tobytes())
    print(f"received {first.shape[1]}x{first.shape[0]}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else "rgba8")
    else:
        receive(sys.argv[2], sys.argv[3], float(sys.argv[4]))
