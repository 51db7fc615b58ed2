"""A headless OpenGL context for the texture tests, and a peer process."""
from __future__ import annotations

import subprocess
import sys
import uuid
from collections.abc import Iterator
from pathlib import Path

import pytest

WAIT_PEER = Path(__file__).resolve().parent.parent / "waiting" / "wait_peer.py"


@pytest.fixture
def sender_name(request) -> str:
    return f"{request.node.originalname}-{uuid.uuid4().hex[:8]}"


@pytest.fixture
def gl_context() -> Iterator[object]:
    """Mesa's EGL context, current on this thread for the test."""
    moderngl = pytest.importorskip("moderngl")
    context = moderngl.create_standalone_context(backend="egl")
    yield context
    context.release()


@pytest.fixture
def name_holder(sender_name) -> Iterator[subprocess.Popen]:
    """Another process that holds `sender_name` (a memory sender that has
    published one frame); killed after the test."""
    process = subprocess.Popen([sys.executable, str(WAIT_PEER), "send", sender_name], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    assert process.stdin and process.stdout
    process.stdin.write("send 1\n")
    process.stdin.flush()
    assert process.stdout.readline().strip() == "ok"
    yield process
    process.kill()
    process.wait()
