"""Fixtures for running the examples as a user would: separate processes, a
real X server (Xvfb) for the window example, real senders."""
from __future__ import annotations

import shutil
import signal
import uuid
from pathlib import Path

import pytest
from examples_support import Process


@pytest.fixture
def start_process():
    """start_process(script, *args) -> Process; every process is stopped after the test."""
    started: list[Process] = []

    def start(script: Path, *args: str, env: dict | None = None) -> Process:
        process = Process(script, *args, env=env)
        started.append(process)
        return process

    yield start
    for process in started:
        process.stop(signal.SIGKILL)


@pytest.fixture
def sender_name() -> str:
    return "example-test-" + uuid.uuid4().hex[:8]


@pytest.fixture(scope="session")
def x_display(private_x_server):
    """A private Xvfb server; its DISPLAY value."""
    if not shutil.which("Xvfb") or not shutil.which("xwd"):
        pytest.fail("the window test needs Xvfb and xwd (Debian packages xvfb and x11-apps)")
    return private_x_server("640x480x24")
