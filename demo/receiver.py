"""Demo receiver process: follows one sender and reports the frames it gets.

Prints one JSON line per new frame ({"frame": n, "t": monotonic ns}); once it
has the last frame it saves that frame's texels with numpy and prints
{"done": path, "frame": n, "width": w, "height": h}.
"""
from __future__ import annotations

import argparse
import json
import sys
import time

import _vemo_core
import moderngl
import numpy as np
from demo_pattern import FORMATS, frame_number_of


class TargetTexture:
    """The texture frames arrive in, remade whenever the sender's size changes."""

    def __init__(self, ctx, fmt):
        self._ctx, self._fmt = ctx, fmt
        self.texture = self._fbo = None

    @property
    def size(self):
        return self.texture.size if self.texture else None

    def allocate(self, width: int, height: int) -> None:
        self.release()
        self.texture = self._ctx.texture((width, height), 4, dtype=self._fmt.moderngl_dtype,
                                         internal_format=self._fmt.gl_internal_format)
        self._fbo = self._ctx.framebuffer(color_attachments=[self.texture])

    def corner_pixel(self) -> np.ndarray:
        data = self._fbo.read(viewport=(0, 0, 1, 1), components=4, dtype=self._fmt.moderngl_dtype)
        return np.frombuffer(data, dtype=self._fmt.numpy_dtype)

    def texels(self) -> np.ndarray:
        width, height = self.texture.size
        data = self.texture.read()
        return np.frombuffer(data, dtype=self._fmt.numpy_dtype).reshape(height, width, 4)

    def release(self) -> None:
        if self.texture:
            self._fbo.release()
            self.texture.release()
            self.texture = self._fbo = None


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--format", choices=FORMATS, required=True)
    parser.add_argument("--last-frame", type=int, required=True)
    parser.add_argument("--texels", required=True, help="where to save the last frame (.npy)")
    parser.add_argument("--timeout", type=float, required=True)
    args = parser.parse_args()
    fmt = FORMATS[args.format]

    ctx = moderngl.create_standalone_context(backend="egl")
    target = TargetTexture(ctx, fmt)
    receiver = _vemo_core.ReceiverWrapper(args.name)
    deadline = time.monotonic() + args.timeout
    newest = -1
    while time.monotonic() < deadline:
        if target.size is None:
            # The sender registers with its first frame; until then there is nothing to size for.
            if receiver.query_sender_info():
                target.allocate(receiver.get_width(), receiver.get_height())
            else:
                time.sleep(0.005)
            continue
        if receiver.is_initialized() and not receiver.is_updated():
            time.sleep(0.0005)
            continue
        try:
            size = receiver.receive_texture(target.texture.glo)
        except RuntimeError:
            time.sleep(0.002)  # the sender has not sent yet, or has gone
            continue
        if size != target.size:
            target.allocate(*size)  # nothing was copied: receive again at the new size
            continue
        frame = frame_number_of(target.corner_pixel(), fmt)
        if frame == newest:
            continue
        newest = frame
        print(json.dumps({"frame": frame, "t": time.monotonic_ns()}), flush=True)
        if frame == args.last_frame:
            np.save(args.texels, target.texels())
            width, height = size
            print(json.dumps({"done": args.texels, "frame": frame, "width": width, "height": height}),
                  flush=True)
            return 0
    print(f"no frame {args.last_frame} from sender {args.name!r} within {args.timeout:g} s "
          f"(newest frame received: {newest})", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
