"""Fixtures shared by every Python test suite of the project."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent

# Every test session gets a registry of its own, before anything touches
# shared memory, so that tests never see the user's senders or those of a
# test run going on at the same time. Child processes inherit it.
os.environ["SPOUT_NAMESPACE"] = "t" + uuid.uuid4().hex[:16]


def pytest_unconfigure(config: pytest.Config) -> None:
    """Give back the session's registry and any segment a test left behind.

    Every object of the session's namespace carries its prefix, so nothing of
    the user's own senders or of another run can match.
    """
    prefix = f"spout-{os.geteuid()}-{os.environ['SPOUT_NAMESPACE']}-"
    shm = Path("/dev/shm")
    if shm.is_dir():
        for leftover in shm.glob(prefix + "*"):
            leftover.unlink(missing_ok=True)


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
