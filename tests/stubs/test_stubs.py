"""The installed type stubs match the built module, and mypy uses them."""
import ast
import subprocess
import sys
import textwrap
from pathlib import Path

import _vemo_core
import pytest

HERE = Path(__file__).resolve().parent
STUB = HERE.parents[1] / "stubs" / "_vemo_core.pyi"


def test_stubtest_finds_the_installed_stubs_consistent(tmp_path):
    # Run outside the repository so that the installed stubs are the ones checked.
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_vemo_core",
                             "--allowlist", str(HERE / "stubtest-allowlist.txt")],
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def _signature(function: ast.FunctionDef) -> tuple:
    args = function.args.args
    defaults = [None] * (len(args) - len(function.args.defaults)) + function.args.defaults
    params = [(a.arg, a.annotation and ast.unparse(a.annotation), d and ast.unparse(d))
              for a, d in zip(args, defaults, strict=True)][1:]  # self: the runtime text names its class
    return function.name, params, ast.unparse(function.returns)


def _stub_signatures() -> dict:
    tree = ast.parse(STUB.read_text())
    return {(cls.name, fn.name): _signature(fn)
            for cls in tree.body if isinstance(cls, ast.ClassDef)
            for fn in cls.body if isinstance(fn, ast.FunctionDef)}


def _runtime_signatures() -> dict:
    # stubtest cannot see pybind11 signatures; pybind11 puts them in the first docstring line.
    found = {}
    for cls in (_vemo_core.SenderWrapper, _vemo_core.ReceiverWrapper):
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("_pybind11") and member.__doc__:
                first_line = member.__doc__.splitlines()[0]
                found[(cls.__name__, name)] = _signature(ast.parse(f"def {first_line}: ...").body[0])
    return found


def test_every_signature_matches_the_module_names_defaults_and_types():
    assert _stub_signatures() == _runtime_signatures()


def _mypy(tmp_path: Path, code: str) -> subprocess.CompletedProcess:
    source = tmp_path / "usage.py"
    source.write_text(textwrap.dedent(code))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                           str(source)], capture_output=True, text=True, cwd=tmp_path)


def test_typed_usage_passes_strict_mypy(tmp_path):
    result = _mypy(tmp_path, """
        import _vemo_core

        def publish(texture: int) -> float:
            sender = _vemo_core.SenderWrapper("out", 640, 360)
            assert sender.send_texture(texture)
            name: str = sender.get_name()
            return sender.get_fps() + sender.get_last_send_time_ms() + len(name)

        def receive(texture: int) -> tuple[int, int]:
            receiver = _vemo_core.ReceiverWrapper(sender_name="out")
            if not receiver.is_updated() and receiver.query_sender_info():
                receiver.select_sender(name=receiver.get_sender_list()[0])
            width, height = receiver.receive_texture(texture)
            return width * receiver.get_height(), height
        """)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("line,complaint", [
    ("_vemo_core.SenderWrapper('out', '640', 360)", 'incompatible type "str"'),
    ("_vemo_core.SenderWrapper('out', 1)", "Missing positional argument"),
    ("_vemo_core.ReceiverWrapper().select_sender(sender_name='x')", 'Unexpected keyword argument "sender_name"'),
    ("size: tuple[int, int, int] = _vemo_core.ReceiverWrapper().receive_texture(1)", "Incompatible types"),
    ("_vemo_core.ReceiverWrapper().release()", 'has no attribute "release"'),
], ids=["text-size", "missing-height", "keyword-name", "result-shape", "receiver-release"])
def test_mypy_reports_wrong_usage(tmp_path, line, complaint):
    result = _mypy(tmp_path, f"import _vemo_core\n{line}\n")
    assert result.returncode == 1
    assert complaint in result.stdout
