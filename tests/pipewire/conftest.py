"""Fixtures of the PipeWire suite: a private PipeWire daemon with WirePlumber
for each test module (and a fresh one where a test kills it), vemo-pipewire
as installed with the wheel or from a native build, and GStreamer's own
pipewiresrc and pipewiresink on the other side.

scripts/setup.sh installs all of it; the suite skips only where PipeWire or
its GStreamer elements are genuinely absent."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import pytest
from pw_support import PipeWire, Process, Source

HERE = Path(__file__).resolve().parent


def _missing() -> str | None:
    for tool in ("pipewire", "wireplumber", "dbus-run-session", "pw-dump", "gst-launch-1.0"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if subprocess.run(["gst-inspect-1.0", "pipewiresrc"], capture_output=True, check=False).returncode != 0:
        return "GStreamer's PipeWire elements (gstreamer1.0-pipewire) are not installed"
    return None


def pytest_collection_modifyitems(config, items):
    reason = _missing()
    if reason is None:
        return
    for item in items:
        if HERE in Path(item.fspath).resolve().parents:
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture(scope="session")
def vemo_pipewire(request) -> Path:
    """The program as installed with the wheel beside this Python, else from a native build."""
    installed = Path(sys.executable).parent / "vemo-pipewire"
    if installed.exists():
        return installed
    built = request.getfixturevalue("native_build") / "plugins" / "pipewire" / "vemo-pipewire"
    assert built.exists(), f"vemo-pipewire was not built (is libpipewire-0.3-dev installed?): {built}"
    return built


@pytest.fixture(autouse=True)
def _stop_what_the_test_started():
    """Pipelines and programs a test started and did not stop (it failed
    midway, say) are stopped, so that none outlives its daemon."""
    yield
    while Process.started:
        Process.started.pop().stop()


@pytest.fixture(scope="module")
def pipewire(registry_namespace):
    daemon = PipeWire().start()
    yield daemon
    daemon.stop()


@pytest.fixture
def fresh_pipewire(registry_namespace):
    """A daemon of the test's own, for a test that kills it."""
    daemon = PipeWire()
    yield daemon
    daemon.stop()


@pytest.fixture
def env(pipewire) -> dict[str, str]:
    """The daemon's environment, in the test module's registry namespace."""
    return {**pipewire.env, "SPOUT_NAMESPACE": os.environ["SPOUT_NAMESPACE"]}


@pytest.fixture
def processes():
    """start(argv, env) -> a Process, stopped after the test."""
    started: list[Process] = []

    def start(argv: list[str], env: dict[str, str]) -> Process:
        started.append(Process([str(a) for a in argv], env))
        return started[-1]

    yield start
    for process in reversed(started):
        process.stop()


@pytest.fixture
def sender(processes, env):
    """sender(sizes, ...) -> (name, process): a vemo ImageSender in a process of its own."""

    def start(sizes: str, *args: str, name: str | None = None, environment: dict[str, str] | None = None):
        name = name or "pw-test " + uuid.uuid4().hex[:8]
        process = processes([sys.executable, HERE / "sender_peer.py", name, sizes, *args], environment or env)
        return name, process

    return start


@pytest.fixture
def mirror(processes, env, vemo_pipewire):
    """mirror(*args) -> vemo-pipewire running with these arguments."""

    def start(*args: str, environment: dict[str, str] | None = None) -> Process:
        return processes([vemo_pipewire, *args], environment or env)

    return start


@pytest.fixture
def source(env):
    """source(node_name, description, width, height, fmt) -> a pipewiresink node, stopped after the test."""
    started: list[Source] = []

    def start(*args, **kwargs) -> Source:
        started.append(Source(env, *args, **kwargs))
        return started[-1]

    yield start
    for made in started:
        made.stop()
