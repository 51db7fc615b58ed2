"""The physical limit of moving a frame through system memory: one plain
memory copy of its bytes between two preallocated, already touched buffers."""
from __future__ import annotations

import ctypes
import time

import numpy as np

from bench.stats import summarize


def measure_memcpy_ms(frame_bytes: int, repetitions: int) -> dict:
    source = np.full(frame_bytes, 0x5A, dtype=np.uint8)
    target = np.full(frame_bytes, 0xA5, dtype=np.uint8)
    src, dst = source.ctypes.data, target.ctypes.data
    ctypes.memmove(dst, src, frame_bytes)  # warm: pages mapped, caches as in steady state
    samples = []
    for _ in range(repetitions):
        start = time.perf_counter_ns()
        ctypes.memmove(dst, src, frame_bytes)
        samples.append((time.perf_counter_ns() - start) / 1e6)
    return summarize(samples)
