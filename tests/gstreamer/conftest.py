"""Fixtures of the GStreamer suite: the plugin from a native build, an
environment in which gst-launch-1.0 finds it and runs GL headless, and a
headless OpenGL context for the test process's own senders and receivers.

The suite skips only where GStreamer is genuinely absent (no gst-launch-1.0 or
no development files, so no plugin can be built); scripts/setup.sh installs
both, and from then on a plugin that fails to build fails the tests."""
from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import moderngl
import pytest
from gst_support import Gst

from bench.hosts.gst_launch import HEADLESS_GL


def _gstreamer_present() -> bool:
    if shutil.which("gst-launch-1.0") is None or shutil.which("pkg-config") is None:
        return False
    return subprocess.run(
        ["pkg-config", "--exists", "gstreamer-1.0", "gstreamer-video-1.0", "gstreamer-gl-1.0"],
        check=False).returncode == 0


def pytest_collection_modifyitems(config, items):
    if _gstreamer_present():
        return
    skip = pytest.mark.skip(reason="GStreamer (gst-launch-1.0 and its development files) is not installed")
    here = Path(__file__).resolve().parent
    for item in items:
        if here in Path(item.fspath).resolve().parents:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def gst_base_env(native_build: Path, tmp_path_factory) -> dict[str, str]:
    plugin_dir = native_build / "plugins" / "gstreamer"
    assert (plugin_dir / "libgstvemo.so").exists(), f"the GStreamer plugin was not built in {plugin_dir}"
    scratch = tmp_path_factory.mktemp("gst")
    env = dict(os.environ)
    env.update({
        "GST_PLUGIN_PATH": str(plugin_dir),
        # A registry of the session's own, and no per-user plugin directory,
        # so that a plugin installed by scripts/setup.sh cannot stand in for
        # the one under test.
        "GST_REGISTRY": str(scratch / "registry.bin"),
        "XDG_DATA_HOME": str(scratch / "data"),
        **HEADLESS_GL,
    })
    env.pop("GST_GL_API", None)
    return env


@pytest.fixture
def gst_env(gst_base_env: dict[str, str]) -> dict[str, str]:
    """The pipelines' environment, in the registry namespace of the test
    module that runs them, which is set after the session's fixtures."""
    return {**gst_base_env, "SPOUT_NAMESPACE": os.environ["SPOUT_NAMESPACE"]}


@pytest.fixture
def gst(gst_env):
    """Starts gst-launch-1.0 pipelines; stops those still running after the test."""
    runner = Gst(gst_env)
    yield runner
    runner.stop_all()


@pytest.fixture(scope="session")
def gl():
    ctx = moderngl.create_standalone_context(backend="egl")
    yield ctx
    ctx.release()
