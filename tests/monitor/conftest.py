"""Fixtures for testing vemo-monitor with real senders in other processes,
headless (EGL) and in a window on a private X server."""
from __future__ import annotations

import shutil
import sys
import uuid

import pytest
from monitor_support import COLOUR_SENDER, MONITOR, Process


@pytest.fixture(scope="session", autouse=True)
def installed_monitor() -> None:
    if not MONITOR.exists():
        pytest.fail(f"vemo-monitor is not installed beside this Python ({MONITOR}): run scripts/setup.sh")


@pytest.fixture
def start_sender():
    """start_sender(colour "RRGGBBAA", "WxH", *flags, name=None) -> (name, Process), once its
    first frame is out (with wait=False at once: wait_for_line("sending") says when);
    every sender is stopped after the test."""
    started: list[Process] = []

    def start(colour: str, size: str, *flags: str, name: str | None = None,
              wait: bool = True) -> tuple[str, Process]:
        name = name or "monitor-test-" + uuid.uuid4().hex[:8]
        sender = Process([sys.executable, str(COLOUR_SENDER), name, colour, size, *flags])
        started.append(sender)
        if wait:
            sender.wait_for_line("sending")
        return name, sender

    yield start
    for sender in started:
        sender.stop()


@pytest.fixture(scope="session")
def x_display(private_x_server):
    """A private Xvfb server large enough for the monitor's window; its DISPLAY."""
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            pytest.fail(f"the window tests need {tool} (Debian packages xvfb and xdotool: scripts/setup.sh)")
    return private_x_server("1600x900x24")
