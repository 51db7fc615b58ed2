"""Peers of the waiting tests in processes of their own, and their fixtures
(imported by the test modules: no conftest, whose module name other suites
import)."""
from __future__ import annotations

import subprocess
import sys
import uuid
from pathlib import Path

import pytest

PEER = Path(__file__).resolve().parent / "wait_peer.py"


class Peer:
    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen([sys.executable, str(PEER), *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def command(self, line: str) -> str:
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def read_line(self) -> str:
        assert self.process.stdout
        return self.process.stdout.readline().strip()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@pytest.fixture
def sender_name(request) -> str:
    return f"{request.node.originalname}-{uuid.uuid4().hex[:8]}"


@pytest.fixture
def start_peer():
    """start_peer(mode, name) -> Peer; every one still running is killed after the test."""
    started: list[Peer] = []

    def start(*args: str) -> Peer:
        peer = Peer(*args)
        started.append(peer)
        return peer

    yield start
    for peer in started:
        peer.stop()
