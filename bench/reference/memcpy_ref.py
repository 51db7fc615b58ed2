"""What moving a frame's bytes costs, as references for the calls: one
plain memory copy between two preallocated buffers, warm (both just copied),
and the same copy into rotating shared-memory slots (bench/README.md says
which goal uses which)."""
from __future__ import annotations

import ctypes
import time

import numpy as np


class FrameCopy:
    def __init__(self, frame_bytes: int):
        self._source = np.full(frame_bytes, 0x5A, dtype=np.uint8)
        self._target = np.full(frame_bytes, 0xA5, dtype=np.uint8)
        self._bytes = frame_bytes

    def timed_ms(self) -> float:
        """One copy, timed right after an untimed one: warm, whatever ran
        in between (a send evicts both buffers from the caches)."""
        target, source = self._target.ctypes.data, self._source.ctypes.data
        ctypes.memmove(target, source, self._bytes)
        start = time.perf_counter_ns()
        ctypes.memmove(target, source, self._bytes)
        return (time.perf_counter_ns() - start) / 1e6


class SharedSlotCopy:
    """The same copy into shared memory (tmpfs pages), rotating over three
    frame-sized slots as a triple-buffered sender does, from a source last
    touched one round before: what a plain copy through POSIX shared memory
    costs with the caches as the calls between leave them. Streaming stores
    could beat it (bench/README.md); plain ones, as the library's, cannot."""

    SLOTS = 3

    def __init__(self, frame_bytes: int):
        from multiprocessing import shared_memory

        self._block = shared_memory.SharedMemory(create=True, size=frame_bytes * self.SLOTS)
        self._view = np.ndarray(frame_bytes * self.SLOTS, dtype=np.uint8, buffer=self._block.buf)
        self._source = np.full(frame_bytes, 0x5A, dtype=np.uint8)
        self._bytes = frame_bytes
        self._next = 0
        for _ in range(self.SLOTS):
            self.timed_ms()

    def timed_ms(self) -> float:
        target = self._view.ctypes.data + self._next * self._bytes
        self._next = (self._next + 1) % self.SLOTS
        start = time.perf_counter_ns()
        ctypes.memmove(target, self._source.ctypes.data, self._bytes)
        return (time.perf_counter_ns() - start) / 1e6

    def close(self) -> None:
        del self._view
        self._block.close()
        self._block.unlink()
