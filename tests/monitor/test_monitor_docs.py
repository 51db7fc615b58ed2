"""Every command that docs/monitor.md and the README's vemo-monitor
section show runs as written: on a private X server, in a directory of
its own; a window stays open until Ctrl-C, a screenshot is written."""
from __future__ import annotations

import os
import re
import signal
import subprocess
from pathlib import Path

import pytest
from monitor_support import MONITOR

REPO = Path(__file__).resolve().parents[2]


def shell_lines(markdown: str) -> list[str]:
    return [line for block in re.findall(r"```sh\n(.*?)```", markdown, re.S) for line in block.splitlines()]


def documented() -> list[str]:
    readme = (REPO / "README.md").read_text()
    section = readme[readme.index("## Seeing what is shared: `vemo-monitor`"):]
    section = section[:section.index("\n## ", 1)]
    # The README's section also lists with vemo-senders, which the snippet test runs.
    return shell_lines((REPO / "docs" / "monitor.md").read_text()) + [
        line for line in shell_lines(section) if line.startswith("vemo-monitor")]


def test_the_docs_show_commands():
    assert len(documented()) >= 5 and all("vemo-monitor" in line for line in documented())


@pytest.mark.parametrize("line", documented())
def test_each_documented_command_runs_as_written(line, x_display, tmp_path):
    env = dict(os.environ, DISPLAY=x_display, PATH=f"{MONITOR.parent}{os.pathsep}{os.environ['PATH']}")
    namespace = re.search(r"--namespace (\w+)", line)
    registry = Path(f"/dev/shm/spout-{os.geteuid()}-{namespace[1]}-registry") if namespace else None
    existed = registry is not None and registry.exists()
    process = subprocess.Popen(["bash", "-c", line], cwd=tmp_path, env=env, start_new_session=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if "--screenshot" in line:
            out, err = process.communicate(timeout=60)
            assert process.returncode == 0, out + err
            (shot,) = tmp_path.glob("*.png")
            assert shot.read_bytes().startswith(b"\x89PNG")
            return
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "^vemo-monitor$"], env=env,
                               capture_output=True, text=True, timeout=30)
        assert found.stdout.split(), "a window is open"
        assert process.poll() is None, process.communicate()
        os.killpg(process.pid, signal.SIGINT)  # Ctrl-C, as a user ends it
        out, err = process.communicate(timeout=15)
        assert process.returncode == 130 and "Traceback" not in err, err
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        if registry is not None and not existed:
            registry.unlink(missing_ok=True)
