"""Waiting for frames from Python: the library's wait, in short slices.

Each slice runs without the interpreter lock; between slices Python runs
its signal handlers, so Ctrl-C (KeyboardInterrupt) ends a wait within one
slice however long its timeout.
"""
from __future__ import annotations

import math
import time
from collections.abc import Callable

from vemo import _native

# Ctrl-C is noticed within this; each slice costs the waiter one wake-up.
SLICE_SECONDS = 0.05

NEW_FRAME = _native.WAIT_NEW_FRAME
TIMEOUT = _native.WAIT_TIMEOUT
SENDER_GONE = _native.WAIT_SENDER_GONE
CANCELLED = _native.WAIT_CANCELLED
ERROR = _native.WAIT_ERROR


def checked_timeout(timeout: float | None, what: str = "timeout") -> float | None:
    """Seconds to wait (None: without end); refuses what is not a time."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"{what} must be a number of seconds or None, not {type(timeout).__name__}")
    if math.isnan(timeout) or timeout < 0:
        raise ValueError(f"{what} must be >= 0 seconds (or None to wait without end), not {timeout}")
    return float(timeout)


# How long a send waits, at most, for frame-sync receivers to take the
# previous frame (a receiver made with frame_sync=True); short, so that a
# stopped receiver costs a sender little.
DEFAULT_SYNC_TIMEOUT = _native.DEFAULT_SYNC_TIMEOUT_MS / 1000

# The longest frame-sync bound the library takes: its milliseconds are 32 bits.
MAX_SYNC_TIMEOUT_MS = 2**32 - 1


def sync_timeout_ms(sync_timeout: float) -> int:
    """The frame-sync bound of a send, in the library's milliseconds. The
    wait is bounded on purpose (a receiver that stops, is stopped or dies
    holds its sender no longer than the bound), so neither None nor an
    infinite bound is taken; a finite one beyond the library's longest
    (about 49.7 days) is that longest."""
    seconds = checked_timeout(sync_timeout, "sync_timeout")
    if seconds is None:
        raise TypeError("sync_timeout must be a number of seconds, not None")
    if math.isinf(seconds):
        raise ValueError(f"sync_timeout must be finite: the frame-sync wait is always bounded, so that a "
                         f"stopped receiver cannot hold the sender forever; at most "
                         f"{MAX_SYNC_TIMEOUT_MS / 1000} seconds")
    return min(int(round(seconds * 1000)), MAX_SYNC_TIMEOUT_MS)


def wait(native_wait: Callable[[int], int], timeout: float | None) -> int:
    """Waits through `native_wait(milliseconds)` until it reports anything
    but TIMEOUT, or `timeout` seconds (None: no end) pass. Returns NEW_FRAME,
    TIMEOUT, SENDER_GONE or CANCELLED; raises RuntimeError on ERROR."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        remaining = SLICE_SECONDS if deadline is None else min(SLICE_SECONDS, deadline - time.monotonic())
        outcome = native_wait(max(0, math.ceil(remaining * 1000)))
        if outcome == ERROR:
            raise RuntimeError("the sender's shared memory could not be used for waiting")
        if outcome != TIMEOUT:
            return outcome
        if deadline is not None and time.monotonic() >= deadline:
            return TIMEOUT
