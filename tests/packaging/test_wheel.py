"""`pip wheel .` gives a wheel that works in a fresh virtual environment, with
the library linked in, the stubs beside the module, the package vemo beside
it, and vemo-senders on PATH."""
import json
import os
import re
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("wheel")
    result = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", str(out), str(REPO)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    (built,) = out.glob("vemo-*.whl")
    return built


@pytest.fixture(scope="module")
def fresh_venv(wheel, tmp_path_factory) -> Path:
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    # moderngl only to make the OpenGL context the check needs; the wheel brings numpy for vemo.
    result = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", str(wheel),
                             "moderngl"], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return venv


def test_wheel_holds_the_module_stubs_package_and_tool_and_nothing_else(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    payload = {n for n in names if ".dist-info/" not in n}
    module = [n for n in payload if re.fullmatch(r"_vemo_core\.cpython-\d+-[\w-]+\.so", n)]
    assert len(module) == 1, payload
    native = [n for n in payload if re.fullmatch(r"vemo/_native\.cpython-\d+-[\w-]+\.so", n)]
    assert len(native) == 1, payload
    tool = [n for n in payload if re.fullmatch(r"vemo-[^/]+\.data/scripts/vemo-senders", n)]
    assert len(tool) == 1, payload
    package = {f"vemo/{n}" for n in ("__init__.py", "_checks.py", "_sender.py", "_receiver.py",
                                      "_native.pyi", "py.typed")}
    # No static library, headers, native sources or example programs leak in.
    assert payload == {module[0], native[0], tool[0], "_vemo_core.pyi", "_vemo_core-stubs/__init__.pyi",
                       *package}
    metadata = next(n for n in names if n.endswith(".dist-info/METADATA"))
    assert "Requires-Dist: numpy" in zipfile.ZipFile(wheel).read(metadata).decode()


def test_a_frame_travels_in_the_fresh_environment(fresh_venv, tmp_path):
    check = tmp_path / "check.py"
    check.write_text(textwrap.dedent("""
        import shutil, subprocess, sys
        import moderngl
        import numpy as np
        import _vemo_core
        import vemo

        # The module must come from the fresh environment, not from the tree or another venv.
        assert _vemo_core.__file__.startswith(sys.prefix), _vemo_core.__file__
        assert vemo.__file__.startswith(sys.prefix), vemo.__file__

        ctx = moderngl.create_standalone_context(backend="egl")
        pixels = bytes(range(256)) * 3  # 8x24 RGBA8
        source = ctx.texture((8, 24), 4, pixels)
        target = ctx.texture((8, 24), 4)
        sender = _vemo_core.SenderWrapper("packaging check", 8, 24)
        sender.send_texture(source.glo)
        receiver = _vemo_core.ReceiverWrapper("packaging check")
        assert receiver.receive_texture(target.glo) == (8, 24)
        assert target.read() == pixels
        # An image from memory reaches an image receiver, no OpenGL involved.
        image = np.arange(24 * 8 * 3, dtype=np.uint8).reshape(24, 8, 3)
        with vemo.ImageSender("packaging image") as images:
            images.send(image, channel_order="bgr")
            assert (vemo.ImageReceiver("packaging image").receive()[..., 2::-1] == image).all()
        # The tool is on the environment's PATH, and sees the sender of this process.
        assert shutil.which("vemo-senders").startswith(sys.prefix), shutil.which("vemo-senders")
        listed = subprocess.run(["vemo-senders", "--json"], check=True, capture_output=True, text=True)
        print(listed.stdout.strip())
        print("ok")
    """))
    activated = dict(os.environ, PATH=f"{fresh_venv / 'bin'}{os.pathsep}{os.environ['PATH']}")
    result = subprocess.run([str(fresh_venv / "bin" / "python"), str(check)], capture_output=True,
                            text=True, cwd=tmp_path, timeout=120, env=activated)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "ok"
    listed = json.loads(result.stdout.splitlines()[0])
    assert ("packaging check", 8, 24) in [(e["name"], e["width"], e["height"]) for e in listed]
