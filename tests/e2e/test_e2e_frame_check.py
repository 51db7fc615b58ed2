"""The frame check the other tests rely on does catch the faults it is meant
to: if it did not, every end-to-end test would pass vacuously."""
from __future__ import annotations

import numpy as np
import pytest
from e2e_frames import FORMATS, FrameMismatch, check_frame, pattern

W, H, FRAME, SEED = 13, 7, 42, 3


def torn(fmt):
    later = pattern(fmt, W, H, FRAME + 1, SEED)
    frame = pattern(fmt, W, H, FRAME, SEED)
    frame[H // 2:] = later[H // 2:]
    return frame


def one_byte_off(fmt):
    frame = pattern(fmt, W, H, FRAME, SEED)
    frame.view(np.uint8).reshape(-1)[-1] ^= 1
    return frame


def shifted_rows(fmt):  # e.g. a wrong row pitch: rows start one pixel late
    flat = pattern(fmt, W, H, FRAME, SEED).reshape(-1, 4)
    return np.roll(flat, 1, axis=0).reshape(H, W, 4)


FAULTS = {
    "torn": torn,
    "one byte off": one_byte_off,
    "upside down": lambda fmt: pattern(fmt, W, H, FRAME, SEED)[::-1].copy(),
    "other sender": lambda fmt: pattern(fmt, W, H, FRAME, SEED + 1),
    "shifted rows": shifted_rows,
}


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
@pytest.mark.parametrize("fmt", FORMATS.values(), ids=FORMATS.keys())
def test_check_frame_rejects_damaged_frames(fmt, fault):
    assert check_frame(fmt, pattern(fmt, W, H, FRAME, SEED), SEED) == FRAME
    with pytest.raises(FrameMismatch):
        check_frame(fmt, fault(fmt), SEED)


def test_float_patterns_use_signs_and_fractions():
    # So that a trip through another float type, or clamping to [0, 1], shows.
    for name in ("rgba16f", "rgba32f"):
        values = pattern(FORMATS[name], 64, 64, 9).astype(np.float64)
        assert values.min() < -1 and values.max() > 1
        assert np.any(values != np.round(values))
