"""Fixtures for testing vemo-senders against real senders in other processes."""
from __future__ import annotations

import re
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PUBLISH = REPO / "examples" / "publish_offscreen.py"


def _library_has_c_interface() -> bool:
    definition = re.compile(r"spout_list_senders\s*\(")
    return any(definition.search(p.read_text(errors="replace")) for p in (REPO / "spout" / "src").rglob("*.cpp"))


@pytest.fixture(scope="session")
def vemo_senders(request) -> Path:
    """The tool as installed with the wheel beside this Python, else from a native build."""
    installed = Path(sys.executable).parent / "vemo-senders"
    if installed.exists():
        return installed
    if not _library_has_c_interface():
        pytest.skip("the library does not implement spout_c.h yet, so vemo-senders is not built")
    built = request.getfixturevalue("native_build") / "tools" / "vemo_senders" / "vemo-senders"
    assert built.exists(), f"vemo-senders was not built: {built}"
    return built


class Publisher:
    """examples/publish_offscreen.py running as a live sender."""

    def __init__(self, name: str, size: str):
        self.name = name
        self.process = subprocess.Popen([sys.executable, str(PUBLISH), "--name", name, "--size", size],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()  # printed after the first frame has gone out
        assert line.startswith("publishing"), self.process.stderr.read()

    @property
    def pid(self) -> int:
        return self.process.pid

    def stop(self) -> None:
        self.process.kill()
        self.process.wait()


@pytest.fixture
def publish():
    """publish(size) -> a live sender with a fresh name; stopped after the test."""
    publishers: list[Publisher] = []

    def start(size: str) -> Publisher:
        publishers.append(Publisher("tool-test-" + uuid.uuid4().hex[:8], size))
        return publishers[-1]

    yield start
    for publisher in publishers:
        publisher.stop()


def wait_until(condition, timeout: float = 10.0, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(interval)
    pytest.fail("condition not met in time")
