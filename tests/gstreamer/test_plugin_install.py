"""The plugin as scripts/setup.sh installs it: found by GStreamer in a new
shell without GST_PLUGIN_PATH, in the user's plugin directory."""
from __future__ import annotations

import os
import subprocess

import pytest
from gst_support import REPO_ROOT

INSTALL = REPO_ROOT / "scripts" / "install-gstreamer-plugin.sh"


@pytest.mark.parametrize("xdg_data_home", [False, True], ids=["home-default", "xdg-data-home"])
def test_installed_plugin_is_found_without_any_variable(native_build, tmp_path, xdg_data_home):
    home = tmp_path / "home"
    home.mkdir()
    env = {"HOME": str(home), "PATH": "/usr/local/bin:/usr/bin:/bin"}
    expected_dir = home / ".local" / "share" / "gstreamer-1.0" / "plugins"
    if xdg_data_home:
        env["XDG_DATA_HOME"] = str(tmp_path / "data")
        expected_dir = tmp_path / "data" / "gstreamer-1.0" / "plugins"
    installed = subprocess.run(["bash", str(INSTALL), str(native_build)], env={**env, "PATH": os.environ["PATH"]},
                               capture_output=True, text=True, check=True)
    assert installed.stdout.strip() == str(expected_dir / "libgstvemo.so")

    for element in ("vemosink", "vemosrc"):
        inspect = subprocess.run(["gst-inspect-1.0", element], env=env, capture_output=True, text=True)
        assert inspect.returncode == 0, inspect.stderr
        assert "sender-name" in inspect.stdout
        assert str(expected_dir) in inspect.stdout  # this copy, not another
