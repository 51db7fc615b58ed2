"""`pip wheel .` gives a wheel that works in a fresh virtual environment, with
the library linked in, the stubs beside the module and vemo-senders on PATH."""
import json
import re
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def _library_has_c_interface() -> bool:
    definition = re.compile(r"spout_list_senders\s*\(")
    return any(definition.search(p.read_text(errors="replace")) for p in (REPO / "spout" / "src").rglob("*.cpp"))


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
    # moderngl only to make the OpenGL context the check needs; the module itself needs no package.
    result = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", str(wheel),
                             "moderngl"], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return venv


def test_wheel_holds_the_module_stubs_and_tool_and_nothing_else(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    payload = {n for n in names if ".dist-info/" not in n}
    module = [n for n in payload if re.fullmatch(r"_vemo_core\.cpython-\d+-[\w-]+\.so", n)]
    assert len(module) == 1, payload
    expected = {module[0], "_vemo_core.pyi", "_vemo_core-stubs/__init__.pyi"}
    if _library_has_c_interface():
        expected.add(next(n for n in payload if n.endswith(".data/scripts/vemo-senders")))
    assert payload == expected  # no static library, headers or example programs leak in


def test_a_frame_travels_in_the_fresh_environment(fresh_venv, tmp_path):
    tool = fresh_venv / "bin" / "vemo-senders"
    check = tmp_path / "check.py"
    check.write_text(textwrap.dedent(f"""
        import json, os, subprocess, sys
        import moderngl
        import _vemo_core

        # The module must come from the fresh environment, not from the tree or another venv.
        assert _vemo_core.__file__.startswith(sys.prefix), _vemo_core.__file__

        ctx = moderngl.create_standalone_context(backend="egl")
        pixels = bytes(range(256)) * 3  # 8x24 RGBA8
        source = ctx.texture((8, 24), 4, pixels)
        target = ctx.texture((8, 24), 4)
        sender = _vemo_core.SenderWrapper("packaging check", 8, 24)
        sender.send_texture(source.glo)
        receiver = _vemo_core.ReceiverWrapper("packaging check")
        assert receiver.receive_texture(target.glo) == (8, 24)
        assert target.read() == pixels
        if os.path.exists({str(tool)!r}):
            listed = json.loads(subprocess.run([{str(tool)!r}, "--json"], check=True,
                                               capture_output=True, text=True).stdout)
            print(json.dumps(listed))
        print("ok")
    """))
    result = subprocess.run([str(fresh_venv / "bin" / "python"), str(check)], capture_output=True,
                            text=True, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "ok"
    if _library_has_c_interface():
        listed = json.loads(result.stdout.splitlines()[0])
        assert ("packaging check", 8, 24) in [(e["name"], e["width"], e["height"]) for e in listed]
