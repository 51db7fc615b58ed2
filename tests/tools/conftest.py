"""Fixtures for testing vemo-senders against real senders in other processes."""
from __future__ import annotations

import sys
import uuid
from pathlib import Path

import pytest
from tools_support import Publisher


@pytest.fixture(scope="session")
def vemo_senders(request) -> Path:
    """The tool as installed with the wheel beside this Python, else from a native build."""
    installed = Path(sys.executable).parent / "vemo-senders"
    if installed.exists():
        return installed
    built = request.getfixturevalue("native_build") / "tools" / "vemo_senders" / "vemo-senders"
    assert built.exists(), f"vemo-senders was not built: {built}"
    return built


@pytest.fixture
def publish():
    """publish(size) -> a live sender with a fresh name; stopped after the test."""
    publishers: list[Publisher] = []

    def start(size: str, env: dict[str, str] | None = None) -> Publisher:
        publishers.append(Publisher("tool-test-" + uuid.uuid4().hex[:8], size, env))
        return publishers[-1]

    yield start
    for publisher in publishers:
        publisher.stop()
