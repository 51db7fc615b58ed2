"""Helpers for running the examples as a user would: scripts in separate
processes, and screenshots of an X screen."""
from __future__ import annotations

import selectors
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parent.parent / "examples"


class Process:
    """A Python script in its own process, with its output read line by line."""

    def __init__(self, script: Path, *args: str, env: dict | None = None):
        self.popen = subprocess.Popen([sys.executable, str(script), *args], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      env=env)

    def send_line(self, line: str) -> None:
        self.popen.stdin.write(line + "\n")
        self.popen.stdin.flush()

    def wait_for_line(self, prefix: str, timeout: float = 30.0) -> str:
        """The next line of output that starts with prefix; fails when the process ends first."""
        selector = selectors.DefaultSelector()
        selector.register(self.popen.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not selector.select(timeout=0.1):
                continue
            line = self.popen.stdout.readline()
            if not line:
                self.popen.wait()
                pytest.fail(f"process ended (status {self.popen.returncode}) before {prefix!r}:\n"
                            f"{self.popen.stderr.read()}")
            if line.startswith(prefix):
                return line.rstrip("\n")
        pytest.fail(f"no line starting with {prefix!r} within {timeout} s")

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 10.0) -> int:
        if self.popen.poll() is None:
            if self.popen.stdin and not self.popen.stdin.closed:
                self.popen.stdin.close()
            self.popen.send_signal(sig)
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            return self.popen.wait()


def screenshot(display: str) -> np.ndarray:
    """The whole X screen as RGB, shape (height, width, 3), top row first (xwd -root)."""
    data = subprocess.run(["xwd", "-root", "-silent", "-display", display],
                          check=True, capture_output=True).stdout
    (header_size, _version, pixmap_format, _depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask,
     blue_mask, _bits_per_rgb, _entries, colors) = struct.unpack(">20I", data[:80])
    assert pixmap_format == 2 and bits_per_pixel in (24, 32), "expects a TrueColor screen"
    start = header_size + colors * 12
    bytes_per_pixel = bits_per_pixel // 8
    rows = np.frombuffer(data, dtype=np.uint8, count=height * bytes_per_line, offset=start)
    packed = rows.reshape(height, bytes_per_line)[:, :width * bytes_per_pixel]
    packed = packed.reshape(height, width, bytes_per_pixel).astype(np.uint32)
    if byte_order != 0:  # most significant byte first
        packed = packed[..., ::-1]
    pixels = sum(packed[..., i] << np.uint32(8 * i) for i in range(bytes_per_pixel))

    def channel(mask: int) -> np.ndarray:
        shift = (mask & -mask).bit_length() - 1
        return ((pixels & mask) >> shift).astype(np.uint8)

    return np.stack([channel(red_mask), channel(green_mask), channel(blue_mask)], axis=-1)
