"""Fixtures of the OBS tests: one OBS for the session, a fresh scene per
test, senders in processes of their own, and a headless OpenGL context."""
from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
# The OBS driver lives with the benchmark, which runs OBS too.
for path in (Path(__file__).parent, REPO_ROOT):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

from obs_exit import check_quit  # noqa: E402

from bench.hosts.obs_studio import Obs  # noqa: E402

HERE = Path(__file__).parent
# Every OBS of the tests runs under gdb, so that a crash is told apart by
# its stack (obs_exit.py).


@pytest.fixture(scope="session")
def plugin_build(native_build):
    """The build with the plugin in it, where OBS is there to load it."""
    missing = [tool for tool in ("obs", "xvfb-run") if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"{' and '.join(missing)} not installed (scripts/setup.sh installs OBS Studio and Xvfb)")
    pytest.importorskip("obsws_python", reason="obsws-python not installed (scripts/setup.sh installs it)")
    plugin = native_build / "plugins" / "obs" / "vemo.so"
    assert plugin.is_file(), f"the build has no OBS plugin at {plugin}: is libobs-dev installed?"
    return native_build


@pytest.fixture
def new_obs(plugin_build, tmp_path):
    """Makes OBS instances of the test's own (not started); any still
    running at the end is killed."""
    made: list[Obs] = []

    def make(debugger: bool = True) -> Obs:
        instance = Obs(tmp_path / f"home-{len(made)}", plugin_build, debugger=debugger)
        made.append(instance)
        return instance

    yield make
    for instance in made:
        instance.kill()


# One OBS per test module, started inside the module's registry namespace so
# that it sees the module's senders and the module sees what it publishes.
@pytest.fixture(scope="module")
def obs(plugin_build, tmp_path_factory):
    instance = Obs(tmp_path_factory.mktemp("obs-home"), plugin_build, debugger=True)
    instance.start()
    try:
        yield instance
    finally:
        returncode = instance.stop()
    log = instance.log_text()
    if check_quit(log, returncode):
        assert "Number of memory leaks: 0" in log, instance.log_tail()
    problems = [line for line in log.splitlines() if "[vemo]" in line and not line.startswith("info:")]
    assert not problems, "\n".join(problems)


@pytest.fixture
def scene(obs, request):
    """A scene of the test's own, on the program, removed afterwards."""
    name = "scene-" + request.node.name
    obs.client.create_scene(name)
    obs.client.set_current_program_scene(name)
    yield name
    obs.client.remove_scene(name)


class SenderProcesses:
    def __init__(self):
        self.processes: list[subprocess.Popen] = []

    def start(self, name: str, width: int, height: int, seed: int, kind: str = "opaque",
              fmt: str = "rgba8") -> subprocess.Popen:
        process = subprocess.Popen(
            [sys.executable, str(HERE / "picture_sender.py"), name, str(width), str(height), str(seed),
             kind, fmt],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.processes.append(process)
        line = process.stdout.readline().strip()
        assert line == "ready", f"sender said {line!r}"
        return process

    @staticmethod
    def resize(process: subprocess.Popen, width: int, height: int) -> None:
        process.stdin.write(f"resize {width} {height}\n")
        process.stdin.flush()
        assert process.stdout.readline().strip() == "resized"

    def close(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=30)
            for stream in (process.stdin, process.stdout):
                stream.close()


@pytest.fixture
def senders():
    processes = SenderProcesses()
    yield processes
    processes.close()


@pytest.fixture(scope="session")
def gl():
    import moderngl

    ctx = moderngl.create_standalone_context(backend="egl")
    yield ctx
    ctx.release()
