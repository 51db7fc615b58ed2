"""Fixtures of the module's Python tests.

They run against the installed `_vemo_core` with the real library but with
no OpenGL context, in a registry of senders of their own (tests/conftest.py
gives each module one), so that no sender exists for them: sends and
receives fail, and discovery finds nothing.
"""
from __future__ import annotations

import os
from pathlib import Path

import pytest


@pytest.fixture(scope="session")
def other_interpreter_build() -> Path:
    """The module built for another minor version of CPython (VEMO_OTHER_BUILD)."""
    given = os.environ.get("VEMO_OTHER_BUILD")
    if not given:
        pytest.skip("VEMO_OTHER_BUILD does not name the module built for another interpreter")
    path = Path(given)
    if not path.is_file():
        pytest.fail(f"VEMO_OTHER_BUILD names no file: {path}")
    return path
