"""Every example answers --help at once and refuses an option it does not
know, before it publishes anything (cpp_sender used to publish a sender
named "--help")."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import _vemo_core
import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PYTHON_EXAMPLES = sorted(p.name for p in EXAMPLES.glob("*.py"))


def example_command(name: str, native_build: Path) -> list[str]:
    if name == "cpp_sender":
        return [str(native_build / "examples" / "cpp_sender" / "cpp_sender")]
    return [sys.executable, str(EXAMPLES / name)]


@pytest.mark.parametrize("name", [*PYTHON_EXAMPLES, "cpp_sender"])
def test_help_answers_and_unknown_options_are_refused(name, native_build):
    command = example_command(name, native_build)
    shown = subprocess.run([*command, "--help"], capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0 and "usage:" in shown.stdout, shown.stdout + shown.stderr

    refused = subprocess.run([*command, "--no-such-option", "x"], capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2, refused.stdout + refused.stderr
    assert "--no-such-option" in refused.stderr and "usage:" in refused.stderr, refused.stderr
    assert _vemo_core.ReceiverWrapper().get_sender_list() == [], "nothing was published"
