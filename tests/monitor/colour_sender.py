"""Test helper: a sender of one solid colour, in its own process.

    colour_sender.py NAME RRGGBBAA WIDTHxHEIGHT [--texture] [--resize]

Sends the colour at about 50 frames a second (through the package's
ImageSender, or with --texture as an OpenGL texture through _vemo_core),
prints "sending" once the first frame is out, and ends when standard input
closes. --resize makes every frame a different size.
"""
import argparse
import selectors
import sys

import numpy as np


def main() -> None:
    arguments = argparse.ArgumentParser()
    arguments.add_argument("name")
    arguments.add_argument("colour")
    arguments.add_argument("size")
    arguments.add_argument("--texture", action="store_true")
    arguments.add_argument("--resize", action="store_true")
    given = arguments.parse_args()
    rgba = bytes.fromhex(given.colour)
    width, height = (int(v) for v in given.size.split("x"))
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ)
    if given.texture:
        import _vemo_core
        import moderngl

        ctx = moderngl.create_standalone_context(backend="egl")
        texture = ctx.texture((width, height), 4, rgba * (width * height))
        sender = _vemo_core.SenderWrapper(given.name, width, height)

        def send(_frame: int) -> None:
            sender.send_texture(texture.glo)
    else:
        import vemo

        images = vemo.ImageSender(given.name)

        def send(frame: int) -> None:
            w, h = (width + frame % 7 * 16, height + frame % 5 * 8) if given.resize else (width, height)
            images.send(np.broadcast_to(np.frombuffer(rgba, np.uint8), (h, w, 4)))

    frame = 0
    send(frame)
    print("sending", flush=True)
    while not selector.select(timeout=0.02):
        frame += 1
        send(frame)


if __name__ == "__main__":
    main()
