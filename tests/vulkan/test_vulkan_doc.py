"""docs/vulkan.md runs as written: its C blocks, put together in order, are
one program, compiled against the library and run here with the validation
layers on."""
from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def test_the_document_is_a_program_that_sends_and_receives(native_build: Path, tmp_path: Path):
    blocks = re.findall(r"```c\n(.*?)```", (REPO / "docs" / "vulkan.md").read_text(), re.S)
    assert len(blocks) >= 5
    source = tmp_path / "vulkan_doc.c"
    source.write_text("\n".join(blocks))
    program = tmp_path / "vulkan_doc"
    epoxy = subprocess.run(["pkg-config", "--libs", "epoxy"], capture_output=True, text=True, check=True).stdout
    compiler = shutil.which("cc") or "gcc"
    subprocess.run([compiler, "-std=c11", "-Wall", "-Werror", "-o", str(program), str(source),
                    f"-I{REPO / 'spout' / 'include'}", str(native_build / "spout" / "libspout.a"), "-lvulkan",
                    *epoxy.split(), "-lstdc++", "-ldl", "-lpthread"], check=True)
    env = {**os.environ, "VK_INSTANCE_LAYERS": "VK_LAYER_KHRONOS_validation"}
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    assert re.fullmatch(r"frame 1, 64x32, via (gpu|memory)\n", run.stdout), run.stdout + run.stderr
    assert "Validation" not in run.stderr
