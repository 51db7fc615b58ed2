"""The demo (the first command of the quick start): runs end to end for every
format, checks the frame it got for real, and refuses bad options clearly;
the module as the demo's setup builds it is enough for it."""
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import numpy as np
import pytest
from examples_support import HERE
from PIL import Image

REPO = Path(__file__).resolve().parents[2]
DEMO = REPO / "demo"
sys.path.insert(0, str(DEMO))
import demo_options  # noqa: E402
import demo_pattern as pattern  # noqa: E402
import run_demo  # noqa: E402


def run(*args: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(DEMO / "run_demo.py"), *args],
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("fmt,size", [("rgba8", "1x1"), ("srgb8_alpha8", "97x31"),
                                      ("rgba16f", "64x48"), ("rgba32f", "130x7")])
def test_demo_verifies_and_saves_the_last_frame(fmt, size, tmp_path, sender_name):
    png = tmp_path / "out" / "last.png"
    result = run("--format", fmt, "--size", size, "--frames", "12", "--fps", "0",
                 "--name", sender_name, "--output", str(png))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "frame 11 matches what was sent, pixel for pixel" in result.stdout
    assert "\r" not in result.stdout  # not a terminal: plain status lines
    width, height = (int(v) for v in size.split("x"))
    expected = pattern.to_rgba8_image(pattern.expected_frame(width, height, pattern.FORMATS[fmt], 11),
                                      pattern.FORMATS[fmt])
    np.testing.assert_array_equal(np.asarray(Image.open(png)), expected)


@pytest.mark.parametrize("fmt", pattern.FORMATS)
def test_check_finds_a_single_flipped_bit(fmt):
    args = run_demo.parse_args(["--size", "17x5", "--format", fmt])
    texels = pattern.expected_frame(17, 5, pattern.FORMATS[fmt], 3)

    def report_for(frame_texels, path):
        np.save(path, frame_texels)
        return {"done": str(path), "frame": 3, "width": 17, "height": 5}

    with tempfile.TemporaryDirectory() as scratch:
        assert run_demo.verify(report_for(texels, Path(scratch) / "a.npy"), args)[1] is None
        corrupted = texels.copy()
        corrupted.view(np.uint8).reshape(5, 17, -1)[4, 16, -1] ^= 1  # lowest bit of the last channel
        mismatch = run_demo.verify(report_for(corrupted, Path(scratch) / "b.npy"), args)[1]
    assert mismatch is not None and mismatch.startswith("1 of 85 pixels differ; first at x=16, y=4")


def test_frame_number_survives_every_format():
    for fmt in pattern.FORMATS.values():
        for frame in (0, 1, 255, 256, 65793, demo_options.FRAME_NUMBER_LIMIT - 1):
            assert pattern.frame_number_of(pattern.expected_frame(2, 1, fmt, frame)[0, 0], fmt) == frame


@pytest.mark.parametrize("args,message", [
    (["--size", "0x10"], "width and height must be 1..16384"),
    (["--size", "12"], "expected WIDTHxHEIGHT"),
    (["--frames", "0"], "--frames: must be 1.."),
    (["--format", "rgb565"], "invalid choice: 'rgb565'"),
    (["--name", ""], "--name must not be empty"),
])
def test_bad_options_are_refused_with_the_reason(args, message):
    result = run(*args)
    assert result.returncode == 2
    assert message in result.stderr


def test_a_name_already_in_use_fails_the_demo_with_the_reason(start_process, sender_name, tmp_path):
    other = start_process(HERE / "pattern_sender.py", sender_name)
    other.send_line("64x48 1")
    other.wait_for_line("sending")
    result = run("--name", sender_name, "--size", "32x32", "--frames", "5", "--output", str(tmp_path / "x.png"))
    assert result.returncode == 1
    assert result.stderr.startswith("FAILED: the sender process failed")
    assert "SendTexture failed" in result.stderr
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("args, code, stream, text", [
    (["--help"], 0, "stdout", "usage: demo"),
    (["--frames", "2", "-h"], 0, "stdout", "usage: demo"),
    (["--no-such-option"], 2, "stderr", "unrecognized arguments: --no-such-option"),
    (["--size", "3"], 2, "stderr", "expected WIDTHxHEIGHT"),
])
def test_demo_script_answers_options_before_any_setup(args, code, stream, text):
    script = Path(__file__).resolve().parents[2] / "scripts" / "demo.sh"
    result = subprocess.run(["bash", str(script), *args], capture_output=True, text=True, timeout=60)
    assert result.returncode == code, result.stdout + result.stderr
    assert text in getattr(result, stream)
    assert "[setup]" not in result.stderr, "setup.sh ran"


def demo_build_settings() -> list[str]:
    """setup.sh's settings for the demo's build, read from setup.sh itself."""
    script = ('source <(sed -n "/^DEMO_BUILD_SETTINGS=(/,/^)/p" scripts/setup.sh); '
              'printf "%s\\n" "${DEMO_BUILD_SETTINGS[@]}"')
    settings = subprocess.run(["bash", "-c", script], cwd=REPO, check=True, capture_output=True, text=True)
    return settings.stdout.splitlines()


def test_the_demo_build_holds_what_the_demo_uses_and_runs_it(tmp_path, sender_name):
    # Built as setup.sh's demo profile builds it, but without its fallback to a
    # file-by-file build: two files whose internal names meet in a unity
    # translation unit fail here, by name, rather than slow every first demo.
    command = [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation",
               "-w", str(tmp_path / "dist"), f"--config-settings=build-dir={tmp_path / 'build'}"]
    command += [f"--config-settings={setting}" for setting in demo_build_settings()]
    result = subprocess.run([*command, str(REPO)], capture_output=True, text=True,
                            env=dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=str(2 * (os.cpu_count() or 1))))
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    (wheel,) = (tmp_path / "dist").glob("vemo-*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    assert [n for n in names if re.fullmatch(r"_vemo_core\.[^/]+\.so", n)], names
    assert [n for n in names if re.fullmatch(r"vemo/_native\.[^/]+\.so", n)], names
    assert {"vemo/__init__.py", "vemo_bridge.py"} <= set(names)  # vemo-bridge's command would fail without it
    assert not [n for n in names if "/scripts/" in n], "native tools in the demo's build"

    # The demo against that build alone: the module and package from the wheel,
    # numpy, moderngl and Pillow from this venv.
    target = tmp_path / "installed"
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(target)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(target), os.environ.get("PYTHONPATH")])))
    script = "import sys, _vemo_core, vemo; sys.stdout.write(_vemo_core.__file__ + ' ' + vemo.__file__)"
    where = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path,
                           capture_output=True, text=True, check=True)
    assert all(path.startswith(str(target)) for path in where.stdout.split()), where.stdout
    png = tmp_path / "last.png"
    demo = subprocess.run([sys.executable, str(DEMO / "run_demo.py"), "--size", "64x48", "--frames", "30",
                           "--fps", "0", "--name", sender_name, "--output", str(png)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert demo.returncode == 0, demo.stdout + demo.stderr
    assert "frame 29 matches what was sent, pixel for pixel" in demo.stdout
