"""Fixtures of the image tests: memory senders in processes of their own,
texture peers of the end-to-end suite, and a headless OpenGL context."""
from __future__ import annotations

import importlib.util
import sys
import uuid
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
E2E = HERE.parent / "e2e"
sys.path.insert(0, str(E2E))  # e2e_frames, for the texture peers' pictures


def _e2e_fixtures():
    # The end-to-end suite's peer processes, reused as they are.
    spec = importlib.util.spec_from_file_location("e2e_fixtures", E2E / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_E2E = _e2e_fixtures()
Peer = _E2E.Peer
SenderPeer = _E2E.SenderPeer


@pytest.fixture
def sender_name(request) -> str:
    return f"{request.node.originalname}-{uuid.uuid4().hex[:8]}"


@pytest.fixture
def start_peer():
    """start_peer(argv) -> SenderPeer (a Peer that can also send(count)); every one still running is killed after the test."""
    started: list[Peer] = []

    def start(argv: list[str]) -> SenderPeer:
        peer = SenderPeer(argv)
        started.append(peer)
        return peer

    yield start
    for peer in started:
        peer.kill()


@pytest.fixture
def image_sender(start_peer, sender_name) -> Peer:
    """A memory sender process (image_peer.py) publishing as `sender_name`."""
    return start_peer([sys.executable, str(HERE / "image_peer.py"), sender_name])


@pytest.fixture(scope="session")
def session_gl_context():
    import moderngl

    ctx = moderngl.create_standalone_context(backend="egl")
    yield ctx
    ctx.release()


@pytest.fixture
def gl_context(session_gl_context):
    with session_gl_context as ctx:
        yield ctx

