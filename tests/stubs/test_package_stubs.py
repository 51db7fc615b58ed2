"""The package vemo is typed: stubtest finds its annotations and its native
part's stub consistent with what is installed, and mypy checks users' code."""
import ast
import subprocess
import sys
import textwrap
from pathlib import Path

from vemo import _native

HERE = Path(__file__).resolve().parent
NATIVE_STUB = HERE.parents[1] / "python" / "vemo" / "_native.pyi"


def test_stubtest_finds_the_installed_package_consistent(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vemo",
                             "--allowlist", str(HERE / "vemo-stubtest-allowlist.txt")],
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def _parameters(function: ast.FunctionDef) -> tuple:
    args = function.args.args[1:]  # self
    defaults = [None] * (len(args) - len(function.args.defaults)) + function.args.defaults
    return tuple((a.arg, d and ast.unparse(d)) for a, d in zip(args, defaults, strict=True))


def test_native_stub_names_every_method_with_the_runtime_parameters():
    # stubtest cannot see pybind11 signatures; pybind11 puts them in the first docstring line.
    stub = {(cls.name, fn.name): _parameters(fn)
            for cls in ast.parse(NATIVE_STUB.read_text()).body if isinstance(cls, ast.ClassDef)
            for fn in cls.body if isinstance(fn, ast.FunctionDef)}
    runtime = {}
    for cls in (_native.ImageSender, _native.FrameBlock, _native.ImageReceiver, _native.TextureReceiver,
                _native.TextureSender):
        for name, member in vars(cls).items():
            doc = member.__doc__ if callable(member) else None
            first_line = doc.splitlines()[0] if doc else ""
            # Only what pybind11 made has its signature there (FrameBlock has no constructor).
            if first_line.startswith(f"{name}(") and not name.startswith("_pybind11"):
                runtime[(cls.__name__, name)] = _parameters(ast.parse(f"def {first_line}: ...").body[0])
    assert stub == runtime


def test_typed_image_code_passes_strict_mypy(tmp_path):
    source = tmp_path / "usage.py"
    source.write_text(textwrap.dedent("""
        import numpy as np
        import numpy.typing as npt
        import vemo

        def relay(image: npt.NDArray[np.uint8]) -> int:
            with vemo.ImageSender("out") as sender:
                sender.send(image, channel_order="bgr")
                with sender.frame(64, 32, dtype=np.float32) as slot:
                    slot[...] = 0.5
            receiver = vemo.ImageReceiver()
            got = receiver.receive(out=np.empty((32, 64, 4), np.float32))
            if got is None:
                return 0
            name: str = receiver.format
            return receiver.frame_number + receiver.publish_time_ns + receiver.width + len(name)

        def wrong(sender: vemo.ImageSender) -> None:
            sender.send(np.zeros(3), channel_order=3)  # E: the order is a str
        """))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                             str(source)], capture_output=True, text=True, cwd=tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    # Exactly the one wrong call is found: the package's annotations are seen and hold.
    assert len(errors) == 1 and '"channel_order"' in errors[0], result.stdout
