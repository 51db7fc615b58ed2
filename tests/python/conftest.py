"""Fixtures of the module's Python tests.

They run against the installed `_vemo_core` with the real library but with
no OpenGL context, in a registry of senders of their own, so that no sender
exists for them: sends and receives fail, and discovery finds nothing.
"""
from __future__ import annotations

import os
import re
import uuid
from pathlib import Path

import pytest

NAMESPACE_PATTERN = re.compile(r"[A-Za-z0-9_]{1,32}")


@pytest.fixture(scope="session", autouse=True)
def private_sender_registry():
    """A registry namespace that no other test run and no user shares."""
    namespace = "vemomod" + uuid.uuid4().hex[:16]
    assert NAMESPACE_PATTERN.fullmatch(namespace)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("SPOUT_NAMESPACE", namespace)
        yield namespace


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
