"""Fixtures of the end-to-end suite: a headless OpenGL context for the test
process, and peer processes (senders, receivers, the C++ example) that are
always stopped when a test ends."""
from __future__ import annotations

import os
import queue
import signal
import subprocess
import sys
import threading
import uuid
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
PEER = HERE / "e2e_peer.py"


class Peer:
    """A child process that answers on stdout, one line per event."""

    def __init__(self, argv: list[str]):
        self.argv = argv
        self.process = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1, env=os.environ.copy())
        self._lines: queue.Queue[str | None] = queue.Queue()
        self._stderr: list[str] = []
        threading.Thread(target=self._pump, args=(self.process.stdout, self._lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.process.stderr, self._stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))
        sink(None)

    @property
    def pid(self) -> int:
        return self.process.pid

    def stderr(self) -> str:
        return "\n".join(line for line in self._stderr if line is not None)

    def read_line(self, timeout: float = 30.0) -> str:
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"{self.argv[1:]} said nothing for {timeout}s; stderr:\n{self.stderr()}") from None
        if line is None:
            self.process.wait(timeout=5)
            raise EOFError(f"{self.argv[1:]} exited with {self.process.returncode}; stderr:\n{self.stderr()}")
        return line

    def expect(self, prefix: str, timeout: float = 30.0) -> str:
        """The rest of the next line, which must start with `prefix`."""
        line = self.read_line(timeout)
        if not line.startswith(prefix):
            raise AssertionError(f"expected {prefix!r} from {self.argv[1:]}, got {line!r}; stderr:\n{self.stderr()}")
        return line[len(prefix):].strip()

    def command(self, line: str, reply: str, timeout: float = 30.0) -> str:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.expect(reply, timeout)

    def kill(self) -> None:
        """SIGKILL, then reap, so the pid is gone when this returns."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=10)

    def close(self, timeout: float = 10.0) -> int:
        """End of stdin, the polite way to end a peer; kills after `timeout`."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        return self.process.returncode


class SenderPeer(Peer):
    def send(self, count: int = 1) -> int:
        """Sends `count` frames; the number of the last one."""
        return int(self.command(f"frame {count}", "sent "))


@pytest.fixture(scope="session")
def session_gl_context():
    import moderngl

    ctx = moderngl.create_standalone_context(backend="egl")
    yield ctx
    ctx.release()


@pytest.fixture
def gl_context(session_gl_context):
    """The test process's context, made current for the test: the library
    works in whatever context is current, and other suites of the same
    session make and drop contexts of their own."""
    with session_gl_context as ctx:
        yield ctx


@pytest.fixture
def peers():
    """Starts peer processes; every one still running is killed afterwards."""
    started: list[Peer] = []

    class Factory:
        @staticmethod
        def sender(name: str, fmt: str = "rgba8", width: int = 64, height: int = 48, seed: int = 0) -> SenderPeer:
            peer = SenderPeer([sys.executable, str(PEER), "send", name, fmt, str(width), str(height), str(seed)])
            started.append(peer)
            return peer

        @staticmethod
        def receiver(name: str, fmt: str, seed: int, until_frame: int, timeout: float) -> Peer:
            peer = Peer([sys.executable, str(PEER), "receive", name, fmt, str(seed), str(until_frame), str(timeout)])
            started.append(peer)
            return peer

        @staticmethod
        def program(argv: list[str]) -> Peer:
            peer = Peer(argv)
            started.append(peer)
            return peer

    yield Factory
    for peer in started:
        peer.kill()


@pytest.fixture
def sender_name(request) -> str:
    """A name no other test of the session uses."""
    return f"{request.node.originalname}-{uuid.uuid4().hex[:8]}"
