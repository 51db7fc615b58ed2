"""The side-by-side run of two builds of the module: both run in every
round, each from its own place, and the medians come last. Judges no
figure."""
from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import _vemo_core

REPO_ROOT = Path(__file__).resolve().parents[2]


def test_alternates_the_two_modules_and_prints_their_medians(tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    shutil.copy(_vemo_core.__file__, other)
    run = subprocess.run(
        [sys.executable, "-m", "bench.measure.side_by_side", "--other", str(other), "--configs", "64x36:rgba8",
         "--seconds", "0.3", "--rounds", "2"],
        cwd=REPO_ROOT, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    sides = re.findall(r"^64x36:rgba8 round (\d) (other|this) *: load .*\((.*)\)$", run.stdout, re.MULTILINE)
    assert [(number, side) for number, side, _ in sides] == [("1", "other"), ("1", "this"), ("2", "other"),
                                                            ("2", "this")], run.stdout
    # Each side's run imports the module from its own place.
    for _, side, module in sides:
        assert (module == str(other)) == (side == "other"), run.stdout
    assert re.search(r"median +other: .*delivered +\d", run.stdout), run.stdout
    assert re.search(r"median +this : .*delivered +\d", run.stdout), run.stdout


def test_a_place_without_the_module_is_refused(tmp_path):
    run = subprocess.run([sys.executable, "-m", "bench.measure.side_by_side", "--other", str(tmp_path)],
                         cwd=REPO_ROOT, capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and "no _vemo_core" in run.stderr
