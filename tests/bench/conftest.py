"""The benchmark package lives at the repository root, outside any installed
distribution: make it importable for its tests."""
from __future__ import annotations

import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))


@pytest.fixture(scope="module")
def gl_context():
    from bench.measure.gl_context import create_context

    ctx = create_context()
    yield ctx
    ctx.release()
