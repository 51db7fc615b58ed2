"""Every code block of docs/pipewire.md runs as written, against a private
PipeWire daemon, with the vemo-pipewire and python of this environment."""
from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
GUIDE = REPO_ROOT / "docs" / "pipewire.md"
BLOCKS = re.findall(r"^```(\w+)\n(.*?)^```$", GUIDE.read_text(), re.S | re.M)
# What each block must show, besides ending well.
EXPECTED = {0: 'node.name = "vemo.Studio_cam"', 2: "(360, 640, 4)"}


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_guide_block_runs(pipewire, env, vemo_pipewire, tmp_path, index):
    language, code = BLOCKS[index]
    assert language == "sh", f"block {index} is {language}: give it a runner here"
    path = os.pathsep.join([str(vemo_pipewire.parent), str(Path(sys.executable).parent), env["PATH"]])
    # A session of its own, so that a block that hangs takes the programs it started with it.
    shell = subprocess.Popen(["bash", "-c", code], cwd=REPO_ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**env, "PATH": path, "HOME": str(tmp_path)}, start_new_session=True)
    try:
        stdout, stderr = shell.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(shell.pid, signal.SIGKILL)
        stdout, stderr = shell.communicate()
        pytest.fail(f"block {index} still running after 120 s:\n{stdout}{stderr}")
    done = subprocess.CompletedProcess(shell.args, shell.returncode, stdout, stderr)
    assert done.returncode == 0, done.stdout + done.stderr
    assert EXPECTED.get(index, "") in done.stdout, done.stdout + done.stderr
    unit = tmp_path / ".config" / "systemd" / "user" / "vemo-pipewire.service"
    if "systemd" in code:
        text = unit.read_text()
        assert f"ExecStart={vemo_pipewire.parent}/vemo-pipewire --follow" in text or \
            f"ExecStart={Path(sys.executable).parent}/vemo-pipewire --follow" in text, text
        # The unit's own syntax and its ExecStart (the user manager is not there to load it).
        verified = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True,
                                  env={**env, "HOME": str(tmp_path)})
        assert verified.returncode == 0, verified.stderr
