"""vemo-monitor: a window of live thumbnails of every sender.

    vemo-monitor                      # every sender of this user
    vemo-monitor --sender camera      # one sender at full size
    vemo-monitor --screenshot out.png --after 2   # draw once, write a PNG, exit
"""
from __future__ import annotations

import argparse
import math
import os
import re
import signal
import sys

from vemo import _native

_LARGEST_WINDOW = 8192
_LONGEST_WAIT = 86400.0


def _size(text: str) -> tuple[int, int]:
    match = re.fullmatch(r"([0-9]{1,5})x([0-9]{1,5})", text)
    if not match or not all(0 < int(v) <= _LARGEST_WINDOW for v in match.groups()):
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, each 1 to {_LARGEST_WINDOW}, not {text!r}")
    return int(match[1]), int(match[2])


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 <= value <= _LONGEST_WAIT:
        raise argparse.ArgumentTypeError(f"expected seconds from 0 to {_LONGEST_WAIT:.0f}, not {text!r}")
    return value


def _namespace(text: str) -> str:
    # The library ignores a namespace it refuses and shows the default
    # registry instead; the monitor refuses it with a message, by the
    # library's own rule.
    if not _native.check_namespace(text.encode("utf-8", "surrogatepass")):
        raise argparse.ArgumentTypeError(f"a namespace is 1 to 32 letters, digits or '_', not {text!r}")
    return text


def parser() -> argparse.ArgumentParser:
    arguments = argparse.ArgumentParser(
        prog="vemo-monitor",
        description="Live thumbnails of every vemo sender of this user: click one or press Enter to see it at "
                    "full size, Escape to go back, arrow keys to move between senders, Q to quit.")
    arguments.add_argument("--sender", metavar="NAME", help="open this sender at full size at once")
    arguments.add_argument("--namespace", metavar="NS", type=_namespace,
                           help="show the senders of this registry (as SPOUT_NAMESPACE does)")
    arguments.add_argument("--size", metavar="WxH", type=_size, default=(1280, 720),
                           help="the window's size in pixels (default 1280x720)")
    arguments.add_argument("--screenshot", metavar="FILE.png",
                           help="draw the window after --after seconds, write it to FILE.png and exit")
    arguments.add_argument("--after", metavar="SECONDS", type=_seconds, default=2.0,
                           help="seconds before the screenshot (default 2)")
    arguments.add_argument("--headless", action="store_true",
                           help="draw without a window, in an EGL context (the default for --screenshot "
                                "when DISPLAY is not set)")
    arguments.add_argument("--linger", metavar="SECONDS", type=_seconds, default=3.0,
                           help="how long a sender that went away stays, greyed out (default 3)")
    arguments.add_argument("-v", "--verbose", action="store_true",
                           help="print a line when a sender appears, sends its first frame here, goes away or is "
                                "removed")
    return arguments


def main(argv: list[str] | None = None) -> int:
    arguments = parser()
    given = arguments.parse_args(argv)
    if given.sender is not None and (not given.sender or "\0" in given.sender):
        arguments.error("--sender needs a name without NUL characters")
    if given.namespace is not None:
        # Before the library first opens a registry.
        os.environ["SPOUT_NAMESPACE"] = given.namespace
    headless = given.headless or (given.screenshot is not None and not os.environ.get("DISPLAY"))
    if not headless and not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        arguments.error("no display to open a window on (DISPLAY is not set); --screenshot draws without one")
    if given.screenshot is not None:
        directory = os.path.dirname(os.path.abspath(given.screenshot))
        if not os.path.isdir(directory):
            arguments.error(f"--screenshot: no directory {directory!r}")

    try:
        from vemo._monitor.monitor import Monitor, Options
    except ImportError as missing:  # the extra was not installed
        print(f"vemo-monitor: {missing}; it needs moderngl, glfw and Pillow: pip install 'vemo[monitor]'",
              file=sys.stderr)
        return 1

    options = Options(size=given.size, sender=given.sender, screenshot=given.screenshot, after=given.after,
                      linger=given.linger, headless=headless, verbose=given.verbose)
    # Ctrl-C sets a flag that the loop reads, rather than raising
    # KeyboardInterrupt wherever the interpreter happens to be: raised inside
    # a GLFW callback (called from C) it was lost and the window stayed open,
    # and raised while the window or context was half made, the exit crashed.
    interrupted = False
    monitor: Monitor | None = None

    def interrupt(signum: int, frame: object) -> None:
        nonlocal interrupted
        interrupted = True
        if monitor is not None:
            monitor.quitting = True
            monitor.display.wake()

    previous = signal.signal(signal.SIGINT, interrupt)
    try:
        try:
            monitor = Monitor(options)
        except Exception as failure:  # no display, no OpenGL 3.3, no EGL: say which
            print(f"vemo-monitor: {failure}", file=sys.stderr)
            return 1
        try:
            code = 0 if interrupted else monitor.run()
            return 130 if interrupted else code
        finally:
            monitor.close()
    finally:
        signal.signal(signal.SIGINT, previous)

if __name__ == "__main__":
    sys.exit(main())
