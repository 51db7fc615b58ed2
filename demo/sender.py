"""Demo sender process: renders the test pattern headless and publishes it.

Prints one JSON line per frame sent ({"frame": n, "t": monotonic ns}) on
standard output, then keeps the sender alive until standard input closes, so
that the receiver can still fetch the last frame.
"""
from __future__ import annotations

import argparse
import json
import sys
import time

import _vemo_core
import moderngl
from demo_pattern import FORMATS, PatternRenderer


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--width", type=int, required=True)
    parser.add_argument("--height", type=int, required=True)
    parser.add_argument("--format", choices=FORMATS, required=True)
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--fps", type=float, required=True)
    args = parser.parse_args()

    ctx = moderngl.create_standalone_context(backend="egl")
    renderer = PatternRenderer(ctx, args.width, args.height, FORMATS[args.format])
    sender = _vemo_core.SenderWrapper(args.name, args.width, args.height)
    period_ns = int(1e9 / args.fps) if args.fps > 0 else 0
    next_frame_at = time.monotonic_ns()
    for frame in range(args.frames):
        renderer.draw(frame)
        sender.send_texture(renderer.texture.glo)
        print(json.dumps({"frame": frame, "t": time.monotonic_ns()}), flush=True)
        next_frame_at += period_ns
        delay = next_frame_at - time.monotonic_ns()
        if delay > 0:
            time.sleep(delay / 1e9)
    sys.stdin.read()  # the parent closes it once the receiver has finished
    sender.release()
    renderer.release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
