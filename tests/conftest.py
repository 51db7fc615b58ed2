"""Fixtures shared by every Python test suite of the project."""
from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import uuid
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
# The benchmark's host drivers (bench/hosts: OBS Studio, gst-launch-1.0) serve
# the tests of those hosts as well.
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

# Every namespace of this run starts with the run's prefix: the test script
# sets VEMO_TEST_NAMESPACE_PREFIX and afterwards fails the run if anything
# under that prefix is left in /dev/shm; a plain pytest run makes one up.
RUN_PREFIX = os.environ.get("VEMO_TEST_NAMESPACE_PREFIX") or "t" + uuid.uuid4().hex[:8]
if not re.fullmatch(r"[A-Za-z0-9]{1,12}", RUN_PREFIX):
    raise pytest.UsageError(f"VEMO_TEST_NAMESPACE_PREFIX must be 1 to 12 letters or digits: {RUN_PREFIX!r}")


def _new_namespace(kind: str) -> str:
    return f"{RUN_PREFIX}{kind}{uuid.uuid4().hex[:12]}"


def _registry_path(namespace: str) -> Path:
    return Path("/dev/shm") / f"spout-{os.geteuid()}-{namespace}-registry"


# Tests stop their programs with Ctrl-C (SIGINT). A shell that starts the
# run in the background (`cmd &`, nohup, some CI runners) hands it SIGINT
# ignored, and an ignored signal stays ignored in every program started
# from here, so no Python program would ever see KeyboardInterrupt; a
# handled one is reset to the default in each of them instead.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# What runs outside any test module (collection, session fixtures) uses the
# session's namespace, before anything touches shared memory; child
# processes inherit it.
os.environ["SPOUT_NAMESPACE"] = _new_namespace("s")


@pytest.fixture(scope="module", autouse=True)
def registry_namespace() -> Iterator[str]:
    """The registry namespace of one test module: no user, no other run and no
    other suite of this run shares it, so every suite starts with no sender.

    The library keeps a namespace's registry after its last sender has gone,
    for the next sender of that namespace; nobody uses this one again, so it
    is removed. Anything else the suite leaves (a frame segment, say) stays
    for the test script's check of /dev/shm to find.
    """
    namespace = _new_namespace("m")
    _module_namespaces.append(namespace)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("SPOUT_NAMESPACE", namespace)
        yield namespace
    _registry_path(namespace).unlink(missing_ok=True)


# A helper process a module started may still be ending when the module is
# done, and its last withdrawal then makes the namespace's registry again;
# the session's end removes those registries too.
_module_namespaces: list[str] = []


def pytest_unconfigure(config: pytest.Config) -> None:
    _registry_path(os.environ["SPOUT_NAMESPACE"]).unlink(missing_ok=True)
    for namespace in _module_namespaces:
        _registry_path(namespace).unlink(missing_ok=True)


@pytest.fixture(scope="session")
def native_build() -> Path:
    """A native CMake build of the library's tools and C++ examples.

    `VEMO_NATIVE_BUILD` names an existing build directory (the test script
    builds one); without it, one is configured and built here once.
    """
    given = os.environ.get("VEMO_NATIVE_BUILD")
    if given:
        return Path(given)
    build = REPO_ROOT / "build" / f"pytest-native-{sys.version_info.major}{sys.version_info.minor}"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        ["cmake", "-S", str(REPO_ROOT), "-B", str(build), *generator,
         "-DCMAKE_BUILD_TYPE=Release", "-DVEMO_BUILD_EXAMPLES=ON"],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j2"], check=True, stdout=subprocess.DEVNULL)
    return build


@pytest.fixture(scope="session")
def private_x_server() -> Iterator[Callable[[str], str]]:
    """start(screen "WxHxD") -> DISPLAY of a new Xvfb server with that one
    screen, reached through its socket only (no TCP); every server started
    is ended with the session."""
    servers: list[subprocess.Popen[bytes]] = []

    def start(screen: str) -> str:
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                                   "-nolisten", "tcp"], pass_fds=(write_end,),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as display_number:
            number = display_number.readline().strip()
        if not number:
            server.kill()
            server.wait()
            pytest.fail("Xvfb did not start")
        servers.append(server)
        return f":{number}"

    yield start
    for server in servers:
        server.terminate()
        server.wait()
