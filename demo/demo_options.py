"""The demo's options, with nothing but the standard library, so that
`scripts/demo.sh --help` answers at once, before any setup has run:

    python3 demo/demo_options.py --help
"""
from __future__ import annotations

import argparse
import os
import re
import sys
from pathlib import Path

# The texture formats the demo shares (demo_pattern.FORMATS describes each).
FORMAT_NAMES = ("rgba8", "srgb8_alpha8", "rgba16f", "rgba32f")
FRAME_NUMBER_LIMIT = 1 << 24  # what three bytes of pixel (0, 0) can carry
DESCRIPTION = ("vemo demo: one process renders an animated test pattern and shares it, a second process\n"
               "receives it through vemo, and the last frame received is checked pixel for pixel against\n"
               "what was sent, then saved as a PNG.")


def parse_size(text: str) -> tuple[int, int]:
    match = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text)
    if not match:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, for example 1280x720, not {text!r}")
    width, height = int(match[1]), int(match[2])
    if not (1 <= width <= 16384 and 1 <= height <= 16384):
        raise argparse.ArgumentTypeError(f"width and height must be 1..16384, not {width}x{height}")
    return width, height


def parse_frames(text: str) -> int:
    try:
        frames = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None
    if not 1 <= frames < FRAME_NUMBER_LIMIT:
        raise argparse.ArgumentTypeError(f"must be 1..{FRAME_NUMBER_LIMIT - 1}, not {frames}")
    return frames


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="demo", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=parse_size, default=(1280, 720), metavar="WxH",
                        help="texture size (default 1280x720)")
    parser.add_argument("--format", choices=FORMAT_NAMES, default="rgba8",
                        help="texture format (default rgba8): " + ", ".join(FORMAT_NAMES))
    parser.add_argument("--frames", type=parse_frames, default=300, metavar="N",
                        help="frames to send (default 300)")
    parser.add_argument("--fps", type=float, default=60.0,
                        help="frames per second the sender aims at; 0 sends as fast as it can (default 60)")
    parser.add_argument("--name", default=f"vemo-demo-{os.getpid()}",
                        help="sender name (default vemo-demo-<process id>)")
    parser.add_argument("--output", type=Path, default=Path("demo-output/last-frame.png"), metavar="PNG",
                        help="where to save the last frame received (default demo-output/last-frame.png)")
    args = parser.parse_args(argv)
    if not args.name:
        parser.error("--name must not be empty")
    if args.fps < 0:
        parser.error("--fps must not be negative")
    return args


if __name__ == "__main__":
    parse_args(sys.argv[1:])
