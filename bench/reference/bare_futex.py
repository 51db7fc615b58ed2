"""The floor under any waiting receiver's wake latency on this machine: the
same Python sender and receiver processes as the waiting measurement, with
the library replaced by one shared-memory block, a frame counter that the
receivers block on with a bare futex, and the publish time beside it.

The sender copies each frame into the block, as a send does, then stores the
time, bumps the counter and wakes every waiter. What a receiver measures
from that stamp to its wait's return is the kernel's and this machine's cost
of a wake (an idle virtual CPU can take tens of microseconds to run again),
plus the interpreter's; the library's own share is the difference."""
from __future__ import annotations

import ctypes
import mmap
import os
import platform
import struct
import time

import numpy as np

# The futex system call's number and operations (linux/futex.h); the shared
# (not private) forms, since sender and receivers are separate processes.
_SYS_FUTEX = {"x86_64": 202, "aarch64": 98}.get(platform.machine())
_FUTEX_WAIT, _FUTEX_WAKE = 0, 1
_WAKE_ALL = 0x7FFFFFFF

# The block: u32 frame counter, 4 bytes of padding, i64 publish time (ns,
# CLOCK_MONOTONIC), then the pixels.
_HEADER = struct.Struct("=I4xq")


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


class BareFutexChannel:
    """One frame block in /dev/shm, made by the sender (frame_bytes) and
    opened by receivers (frame_bytes ignored)."""

    def __init__(self, name: str, frame_bytes: int, create: bool) -> None:
        if _SYS_FUTEX is None:
            raise RuntimeError(f"no futex system call number known for {platform.machine()}")
        # A plain file in /dev/shm, not multiprocessing's SharedMemory: its
        # resource tracker unlinks the block when any receiver exits.
        self._path = f"/dev/shm/{name}"
        fd = os.open(self._path, os.O_RDWR | (os.O_CREAT | os.O_EXCL if create else 0), 0o600)
        try:
            if create:
                os.ftruncate(fd, _HEADER.size + frame_bytes)
            self._memory = mmap.mmap(fd, 0)
        finally:
            os.close(fd)
        self._owner = create
        self._counter = ctypes.c_uint32.from_buffer(self._memory)
        self._stamp = ctypes.c_int64.from_buffer(self._memory, 8)
        self._address = ctypes.addressof(self._counter)
        self.pixels = np.ndarray((len(self._memory) - _HEADER.size,), np.uint8, self._memory, _HEADER.size)
        self._syscall = ctypes.CDLL(None, use_errno=True).syscall
        self._syscall.restype = ctypes.c_long

    def publish(self, frame: np.ndarray) -> None:
        np.copyto(self.pixels, frame.reshape(-1))
        # x86 and the interpreter keep these stores in order: the stamp is
        # visible before the counter that announces it.
        self._stamp.value = time.monotonic_ns()
        self._counter.value = (self._counter.value + 1) & 0xFFFFFFFF
        self._syscall(_SYS_FUTEX, ctypes.c_void_p(self._address), _FUTEX_WAKE, _WAKE_ALL, None, None, 0)

    def newest(self) -> tuple[int, int]:
        """(frame counter, its publish time in ns)."""
        return self._counter.value, self._stamp.value

    def wait_after(self, counter: int, timeout_s: float) -> None:
        """Block until the counter is not `counter`, or the timeout passes."""
        timeout = _Timespec(int(timeout_s), int((timeout_s % 1) * 1e9))
        self._syscall(_SYS_FUTEX, ctypes.c_void_p(self._address), _FUTEX_WAIT, ctypes.c_uint32(counter),
                      ctypes.byref(timeout), None, 0)

    def close(self) -> None:
        del self.pixels, self._counter, self._stamp  # exported views must go before the block closes
        self._memory.close()
        if self._owner:
            os.unlink(self._path)
