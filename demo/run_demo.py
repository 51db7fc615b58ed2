"""vemo demo: one process renders an animated test pattern and shares it, a
second process receives it through vemo, and the last frame received is
checked pixel for pixel against what was sent, then saved as a PNG.

    python demo/run_demo.py [--size 1280x720] [--format rgba8] [--frames 300]
                            [--name NAME] [--output PNG]
"""
from __future__ import annotations

import importlib.util
import json
import selectors
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import IO

# Say what is missing before anything fails on it, in this process or in the children.
_REQUIRED = {"numpy": "numpy", "PIL": "Pillow", "moderngl": "moderngl", "_vemo_core": "vemo (pip install .)"}
_missing = [package for module, package in _REQUIRED.items() if importlib.util.find_spec(module) is None]
if _missing:
    sys.exit(f"FAILED: the demo needs {', '.join(_missing)} installed for {sys.executable}")

import numpy as np  # noqa: E402
from demo_options import parse_args  # noqa: E402
from demo_pattern import FORMATS, expected_frame, to_rgba8_image  # noqa: E402
from PIL import Image  # noqa: E402

HERE = Path(__file__).resolve().parent
TIMEOUT_S = 60.0


class DemoFailure(Exception):
    """A reason to end the demo unsuccessfully, shown to the user as is."""


class StatusLine:
    """One live line: rewritten in place on a terminal, printed now and then otherwise."""

    def __init__(self, stream):
        self._stream = stream
        self._in_place = stream.isatty()
        self._min_interval = 0.1 if self._in_place else 1.0
        self._shown_at = 0.0
        self._width = 0

    def show(self, text: str, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now - self._shown_at < self._min_interval:
            return
        self._shown_at = now
        if self._in_place:
            self._stream.write("\r" + text.ljust(self._width))
            self._width = len(text)
        else:
            self._stream.write(text + "\n")
        self._stream.flush()

    def end(self) -> None:
        if self._in_place and self._width:
            self._stream.write("\n")
            self._stream.flush()


class Figures:
    """What the two processes report, and the figures the status line shows."""

    def __init__(self, frames: int):
        self.frames = frames
        self.sent_at: dict[int, int] = {}
        self.received_at: list[tuple[int, int]] = []  # (frame, t)
        self.latencies_ms: list[float] = []

    def sent(self, frame: int, t: int) -> None:
        self.sent_at[frame] = t

    def received(self, frame: int, t: int) -> None:
        self.received_at.append((frame, t))
        if frame in self.sent_at:
            self.latencies_ms.append((t - self.sent_at[frame]) / 1e6)

    def receive_fps(self, window_ns: int = 1_000_000_000) -> float:
        if len(self.received_at) < 2:
            return 0.0
        newest = self.received_at[-1][1]
        recent = [t for _, t in self.received_at if newest - t <= window_ns]
        if len(recent) < 2 or recent[-1] == recent[0]:
            return 0.0
        return (len(recent) - 1) * 1e9 / (recent[-1] - recent[0])

    def status(self) -> str:
        latency = f"{self.latencies_ms[-1]:6.2f} ms" if self.latencies_ms else "   -    "
        return (f"sent {len(self.sent_at):>{len(str(self.frames))}}/{self.frames}  "
                f"received {len(self.received_at):>{len(str(self.frames))}}  "
                f"{self.receive_fps():6.1f} fps  latency {latency}")


@dataclass
class Child:
    """A demo process; its error output goes to a file rather than the
    terminal, where it would break the status line."""
    process: subprocess.Popen[str]
    errors: IO[bytes]
    stdout: IO[str]

    def error_output(self) -> str:
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace").strip()


def start(script: str, *args: str) -> Child:
    errors = tempfile.TemporaryFile()
    process = subprocess.Popen([sys.executable, str(HERE / script), *args], cwd=HERE,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True)
    assert process.stdout is not None
    return Child(process, errors, process.stdout)


def stop(process: subprocess.Popen[str]) -> None:
    """Closes the process's standard input, the sender's cue to end, and waits
    for it; one that does not end in time is killed."""
    if process.stdin and not process.stdin.closed:
        process.stdin.close()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run_processes(args, texels_path: Path, figures: Figures, status: StatusLine) -> dict:
    """Runs sender and receiver until the receiver has the last frame; returns its final report."""
    width, height = args.size
    receiver = start("receiver.py", "--name", args.name, "--format", args.format,
                     "--last-frame", str(args.frames - 1), "--texels", str(texels_path),
                     "--timeout", str(TIMEOUT_S))
    sender = start("sender.py", "--name", args.name, "--width", str(width), "--height", str(height),
                   "--format", args.format, "--frames", str(args.frames), "--fps", str(args.fps))
    children = {"sender": sender, "receiver": receiver}
    selector = selectors.DefaultSelector()
    for role, child in children.items():
        selector.register(child.stdout, selectors.EVENT_READ, role)
    deadline = time.monotonic() + TIMEOUT_S + 5
    try:
        while time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.1):
                role = key.data
                child = children[role]
                line = child.stdout.readline()
                if not line:
                    selector.unregister(child.stdout)
                    if child.process.wait() != 0:
                        raise DemoFailure(f"the {role} process failed (exit status {child.process.returncode}):\n"
                                          f"{child.error_output()}")
                    if role == "receiver":
                        raise DemoFailure("the receiver process ended without the last frame")
                    continue
                report = json.loads(line)
                if "done" in report:
                    status.show(figures.status(), force=True)
                    return report
                (figures.sent if role == "sender" else figures.received)(report["frame"], report["t"])
            status.show(figures.status())
        raise DemoFailure(f"no result within {TIMEOUT_S + 5:g} s")
    finally:
        if receiver.process.poll() is None:
            receiver.process.terminate()
        for child in children.values():
            stop(child.process)
        status.end()


def verify(report: dict, args) -> tuple[np.ndarray, str | None]:
    """Compares the received texels with the pattern; returns them and a reason for a mismatch."""
    fmt = FORMATS[args.format]
    received = np.load(report["done"])
    if (report["width"], report["height"]) != args.size:
        return received, f"received a {report['width']}x{report['height']} frame, sent {args.size[0]}x{args.size[1]}"
    width, height = args.size
    expected = expected_frame(width, height, fmt, report["frame"])
    if received.dtype != expected.dtype or received.shape != expected.shape:
        return received, (f"received texels of type {received.dtype} {received.shape}, "
                          f"expected {expected.dtype} {expected.shape}")
    # Bitwise, so that float values compare exactly, signed zeros and NaNs included.
    differs = np.any(received.view(np.uint8).reshape(*expected.shape[:2], -1)
                     != expected.view(np.uint8).reshape(*expected.shape[:2], -1), axis=-1)
    if differs.any():
        row, column = np.argwhere(differs)[0]
        return received, (f"{int(differs.sum())} of {differs.size} pixels differ; first at x={column}, y={row}: "
                          f"received {received[row, column].tolist()}, sent {expected[row, column].tolist()}")
    return received, None


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    width, height = args.size
    print(f"vemo demo: {args.frames} frames of {width}x{height} {args.format} from sender {args.name!r}")
    figures = Figures(args.frames)
    status = StatusLine(sys.stdout)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vemo-demo-") as scratch:
        try:
            report = run_processes(args, Path(scratch) / "last-frame.npy", figures, status)
            received, mismatch = verify(report, args)
        except DemoFailure as failure:
            print(f"FAILED: {failure}", file=sys.stderr)
            return 1
    elapsed = time.monotonic() - started
    args.output.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(to_rgba8_image(received, FORMATS[args.format]), "RGBA").save(args.output)
    latencies = figures.latencies_ms
    print(f"frames sent {len(figures.sent_at)}, received {len(figures.received_at)} "
          f"in {elapsed:.1f} s")
    if latencies:
        print(f"latency from send to receive: median {statistics.median(latencies):.2f} ms, "
              f"max {max(latencies):.2f} ms")
    print(f"last frame received: {report['frame']}, saved as {args.output}")
    if mismatch:
        print(f"FAILED: frame {report['frame']} does not match what was sent: {mismatch}", file=sys.stderr)
        return 1
    print(f"frame {report['frame']} matches what was sent, pixel for pixel")
    return 0


if __name__ == "__main__":
    sys.exit(main())
