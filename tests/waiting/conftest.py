"""Peers of the waiting tests in processes of their own, and their fixtures."""
from __future__ import annotations

import subprocess
import sys
import threading
import uuid
from pathlib import Path

import pytest

PEER = Path(__file__).resolve().parent / "wait_peer.py"
# A peer that says nothing for this long is stuck: the test fails rather
# than hanging the run.
ANSWER_TIMEOUT_S = 60.0


class Peer:
    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen([sys.executable, str(PEER), *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def command(self, line: str) -> str:
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.read_line()

    def read_line(self) -> str:
        assert self.process.stdout
        stdout = self.process.stdout
        lines: list[str] = []
        reader = threading.Thread(target=lambda: lines.append(stdout.readline()), daemon=True)
        reader.start()
        reader.join(ANSWER_TIMEOUT_S)
        if reader.is_alive():
            self.process.kill()  # its stdout closes, and the reader ends
            reader.join()
            raise AssertionError(f"the peer said nothing for {ANSWER_TIMEOUT_S:.0f} s")
        return lines[0].strip()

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
