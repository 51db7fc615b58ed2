"""The library installs as a CMake package that a plain C program can use."""
from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]


def run(*command: str | Path) -> str:
    return subprocess.run([str(c) for c in command], check=True, capture_output=True, text=True).stdout


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_c_program_builds_against_installed_package_and_links(tmp_path: Path) -> None:
    build, prefix, consumer = tmp_path / "build", tmp_path / "prefix", tmp_path / "consumer"
    # The library alone: the plugins would have to be built before they install.
    run("cmake", "-S", REPO_ROOT, "-B", build, "-DVEMO_BUILD_TOOLS=OFF", "-DVEMO_BUILD_GSTREAMER=OFF",
        "-DVEMO_BUILD_OBS_PLUGIN=OFF", f"-DCMAKE_INSTALL_PREFIX={prefix}")
    run("cmake", "--build", build, "-j2", "--target", "spout")
    run("cmake", "--install", build)
    assert (prefix / "include" / "Spout.h").is_file()
    assert (prefix / "include" / "spout_c.h").is_file()

    run("cmake", "-S", Path(__file__).parent / "c_consumer", "-B", consumer,
        f"-DCMAKE_PREFIX_PATH={prefix}")
    run("cmake", "--build", consumer)
    output = run(consumer / "c_consumer")
    # No context is current in this process: both transfers are refused and
    # no connection exists.
    assert "sent=0 received=0 name=(none)" in output
