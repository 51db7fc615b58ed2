"""Helpers for testing vemo-senders: live senders in other processes, waiting."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PUBLISH = REPO / "examples" / "publish_offscreen.py"


class Publisher:
    """examples/publish_offscreen.py running as a live sender."""

    def __init__(self, name: str, size: str, env: dict[str, str] | None = None):
        self.name = name
        self.process = subprocess.Popen([sys.executable, str(PUBLISH), "--name", name, "--size", size],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=dict(os.environ, **env) if env else None)
        line = self.process.stdout.readline()  # printed after the first frame has gone out
        assert line.startswith("publishing"), self.process.stderr.read()

    @property
    def pid(self) -> int:
        return self.process.pid

    def stop(self) -> None:
        """Interrupted as a user would (Ctrl-C), so that it withdraws its
        sender and leaves nothing in /dev/shm; killed if that takes long."""
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def wait_until(condition, timeout: float = 10.0, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(interval)
    pytest.fail("condition not met in time")
