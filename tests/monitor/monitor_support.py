"""Helpers for testing vemo-monitor: senders and the monitor in processes
of their own, their output read line by line, and screenshots read back."""
from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

HERE = Path(__file__).resolve().parent
COLOUR_SENDER = HERE / "colour_sender.py"
PATTERN_SENDER = HERE.parent / "examples" / "pattern_sender.py"
MONITOR = Path(sys.executable).parent / "vemo-monitor"


class Process:
    """A program with its standard output read line by line; stdin open until stop()."""

    def __init__(self, command: list[str], env: dict[str, str] | None = None) -> None:
        self.popen = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=env)
        self.lines: list[str] = []
        self._partial = b""

    def send_line(self, line: str) -> None:
        assert self.popen.stdin is not None
        self.popen.stdin.write(line.encode() + b"\n")
        self.popen.stdin.flush()

    def wait_for_line(self, text: str, timeout: float = 30.0) -> str:
        """The first line of output that contains text, read before or now;
        fails when the process ends first."""
        # Read from the descriptor itself: a buffered reader would keep lines
        # that arrived together where select() cannot see them.
        assert self.popen.stdout is not None
        descriptor = self.popen.stdout.fileno()
        deadline = time.monotonic() + timeout
        while True:
            seen = next((line for line in self.lines if text in line), None)
            if seen is not None:
                return seen.rstrip("\n")
            if time.monotonic() >= deadline:
                pytest.fail(f"no line with {text!r} within {timeout} s; so far:\n{''.join(self.lines)}")
            readable, _, _ = select.select([descriptor], [], [], 0.1)
            if not readable:
                continue
            chunk = os.read(descriptor, 65536)
            if not chunk:
                self.popen.wait()
                pytest.fail(f"{self.popen.args[:2]} ended ({self.popen.returncode}) before {text!r}:\n"
                            f"{''.join(self.lines)}{self.stderr()}")
            *complete, self._partial = (self._partial + chunk).split(b"\n")
            self.lines += [line.decode(errors="replace") + "\n" for line in complete]

    def stderr(self) -> str:
        assert self.popen.stderr is not None
        return self.popen.stderr.read().decode(errors="replace") if self.popen.poll() is not None else ""

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 10.0) -> None:
        """Closing stdin ends the senders, withdrawing what they published."""
        if self.popen.poll() is None:
            if self.popen.stdin and not self.popen.stdin.closed:
                self.popen.stdin.close()
            try:
                self.popen.wait(timeout=timeout)
                return
            except subprocess.TimeoutExpired:
                self.popen.send_signal(sig)
        try:
            self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()


class MonitorRun(Process):
    """vemo-monitor drawing one screenshot, with a line for each sender seen."""

    def __init__(self, screenshot: Path, *args: str, display: str | None = None, after: float = 4.0,
                 env: dict[str, str] | None = None) -> None:
        env = dict(os.environ if env is None else env)
        env.pop("DISPLAY", None)
        if display is not None:
            env["DISPLAY"] = display
        super().__init__([str(MONITOR), "--screenshot", str(screenshot), "--after", str(after), "-v", *args], env)
        self.screenshot = screenshot

    def picture(self, timeout: float = 60.0) -> np.ndarray:
        """The screenshot as RGB, top row first, once the monitor has exited 0
        (what it printed meanwhile goes to lines)."""
        try:
            out, err = (b.decode(errors="replace") for b in self.popen.communicate(timeout=timeout))
        except subprocess.TimeoutExpired:
            self.popen.kill()
            out, err = (b.decode(errors="replace") for b in self.popen.communicate())
            pytest.fail(f"vemo-monitor did not exit:\n{out}{err}")
        rest = self._partial.decode(errors="replace") + out
        self.lines += [line + "\n" for line in rest.split("\n") if line]
        assert self.popen.returncode == 0, f"{''.join(self.lines)}{err}"
        with Image.open(self.screenshot) as image:
            assert image.format == "PNG"
            return np.asarray(image.convert("RGB"))


def centre(picture: np.ndarray, rect) -> tuple[int, int, int]:
    """The pixel in the middle of a layout rectangle."""
    return tuple(int(v) for v in picture[rect.y + rect.height // 2, rect.x + rect.width // 2])


def region(picture: np.ndarray, rect, inset: int = 2) -> np.ndarray:
    return picture[rect.y + inset:rect.bottom - inset, rect.x + inset:rect.right - inset]


def colours_in(picture: np.ndarray) -> set[tuple[int, int, int]]:
    return {tuple(int(v) for v in c) for c in np.unique(picture.reshape(-1, 3), axis=0)}
