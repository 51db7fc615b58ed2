"""A vemo sender in a process of its own, publishing a picture known to the
test at about 30 frames a second, with its own headless OpenGL context.

    picture_sender.py NAME WIDTH HEIGHT SEED [KIND [FORMAT]]

KIND is "opaque" (default) or "translucent" (see pictures.py); FORMAT is
"rgba8" (default) or "rgba16f". Commands on
stdin, one per line: "resize WIDTH HEIGHT" (answers "resized"); end of stdin
ends the process. Prints "ready" once the first frame is out.
"""
from __future__ import annotations

import queue
import sys
import threading

import _vemo_core
import moderngl
import numpy as np
from pictures import picture


def main() -> None:
    name, width, height, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    kind = sys.argv[5] if len(sys.argv) > 5 else "opaque"
    half_float = len(sys.argv) > 6 and sys.argv[6] == "rgba16f"
    ctx = moderngl.create_standalone_context(backend="egl")
    commands: queue.Queue[str | None] = queue.Queue()

    def pump():
        for line in sys.stdin:
            commands.put(line.strip())
        commands.put(None)

    threading.Thread(target=pump, daemon=True).start()

    def publish_at(w: int, h: int):
        # OpenGL's rows go bottom first: the picture's top row goes last.
        pixels = np.ascontiguousarray(np.flipud(picture(w, h, seed, kind)))
        if half_float:
            texture = ctx.texture((w, h), 4, dtype="f2")
            texture.write((pixels / 255.0).astype(np.float16).tobytes())
        else:
            texture = ctx.texture((w, h), 4)
            texture.write(pixels.tobytes())
        return _vemo_core.SenderWrapper(name, w, h), texture

    sender, texture = publish_at(width, height)
    sender.send_texture(texture.glo)
    print("ready", flush=True)
    while True:
        try:
            command = commands.get(timeout=1 / 30)
        except queue.Empty:
            sender.send_texture(texture.glo)
            continue
        if command is None:
            break
        if command.startswith("resize"):
            _, w, h = command.split()
            sender.release()
            texture.release()
            sender, texture = publish_at(int(w), int(h))
            sender.send_texture(texture.glo)
            print("resized", flush=True)
    sender.release()


if __name__ == "__main__":
    main()
