"""Fixtures of the Vulkan tests: the example programs, started as a user would,
with the validation layers on (every message fails the test), and an OpenGL
peer in a process of its own."""
from __future__ import annotations

import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
GL_PEER = HERE / "gl_peer.py"


class Program:
    """A started program whose stdout is read line by line; stderr goes to a file."""

    def __init__(self, argv: list[str], env: dict[str, str], log: Path) -> None:
        self.log = log
        self._stderr = open(log, "w")  # noqa: SIM115 - kept open for the program's life
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self._stderr, text=True)
        self.lines: list[str] = []

    def expect(self, wanted: str, timeout: float = 20.0) -> None:
        """Reads lines until one equals `wanted`."""
        import selectors
        import time

        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not selector.select(timeout=max(0.0, deadline - time.monotonic())):
                break
            line = self.process.stdout.readline()
            if not line:
                break
            self.lines.append(line.strip())
            if line.strip() == wanted:
                return
        raise AssertionError(f"no line {wanted!r}; got {self.lines}, stderr: {self.stderr()}")

    def finish(self, timeout: float = 30.0) -> tuple[int, str]:
        """Waits for the end: exit code and the rest of stdout."""
        out, _ = self.process.communicate(timeout=timeout)
        self.lines += out.split()
        return self.process.returncode, out

    def stderr(self) -> str:
        if not self._stderr.closed:
            self._stderr.flush()
        return self.log.read_text()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._stderr.close()


@pytest.fixture
def sender_name() -> str:
    return "vulkan-test-" + uuid.uuid4().hex[:8]


@pytest.fixture
def vulkan_examples(native_build: Path) -> Path:
    folder = native_build / "examples" / "vulkan"
    if not (folder / "vk_sender").exists():
        pytest.fail(f"the Vulkan examples are not built in {native_build} (VEMO_BUILD_EXAMPLES=ON)")
    return folder


@pytest.fixture
def start(tmp_path: Path, vulkan_examples: Path):
    """start(program, *args, env={...}) -> Program; "vk_sender" and "vk_receiver"
    name the examples, "gl_peer" the OpenGL helper. Each runs with the
    validation layers, and is killed after the test; a validation message
    in any of them fails the test."""
    started: list[Program] = []

    def run(program: str, *args: str, env: dict[str, str] | None = None) -> Program:
        if program == "gl_peer":
            argv = [sys.executable, str(GL_PEER), *args]
        else:
            argv = [str(vulkan_examples / program), *args]
        environment = {**os.environ, "VEMO_VK_VALIDATION": "1", "PYTHONPATH": str(HERE), **(env or {})}
        log = tmp_path / f"{program}-{len(started)}.stderr"
        started.append(Program(argv, environment, log))
        return started[-1]

    yield run
    messages = []
    for program in started:
        program.stop()
        messages += [line for line in program.stderr().splitlines() if "vulkan validation" in line]
    assert not messages, "\n".join(messages)
