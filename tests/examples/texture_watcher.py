"""Test helper: a texture receiver that keeps watching one sender, as a
window or OBS does while another program joins.

    python texture_watcher.py NAME

Receives NAME's frames into a texture of its own, prints "watching" once it
has received a few, and carries on receiving until standard input closes.
"""
import selectors
import sys

import _vemo_core
import moderngl


def main() -> None:
    ctx = moderngl.create_standalone_context(backend="egl")
    receiver = _vemo_core.ReceiverWrapper()
    receiver.select_sender(sys.argv[1])
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ)
    texture = None
    received = 0
    # A receive every few milliseconds, until told to stop.
    while not selector.select(timeout=0.005):
        if texture is None:
            if not receiver.query_sender_info():
                continue
            texture = ctx.texture((receiver.get_width(), receiver.get_height()), 4)
        try:
            receiver.receive_texture(texture.glo)
        except RuntimeError:
            continue
        received += 1
        if received == 5:
            print("watching", flush=True)


if __name__ == "__main__":
    main()
