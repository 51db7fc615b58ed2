"""The senders the monitor shows: the registry's listing, and one waiting
receiver per sender that says when a new frame is there."""
from __future__ import annotations

import threading
import time
from collections.abc import Callable
from dataclasses import dataclass

from vemo import _native
from vemo._texture_receiver import TextureReceiver


@dataclass(frozen=True)
class SenderInfo:
    """One live sender as the registry lists it (all of it written by the
    sending process: shown, never trusted for sizes)."""
    name: str
    width: int
    height: int
    gl_internal_format: int
    format: str  # as vemo-senders names it: "RGBA8", "RGBA16F", ... or the number in hex
    pid: int
    frames_sent: int
    fps: float | None
    age: float | None  # seconds since its newest frame; None before the first
    gpu_sharing: bool
    name_is_utf8: bool  # False: its bytes that are not were replaced, and no receiver can name it

    @property
    def shown_name(self) -> str:
        """The name as drawn: a control character (a newline, say) would
        draw over the next line, so each is shown as a replacement mark."""
        return "".join(c if c.isprintable() else "\ufffd" for c in self.name)

    @property
    def path(self) -> str:
        return "GPU" if self.gpu_sharing else "memory"


def live_senders() -> list[SenderInfo]:
    return [SenderInfo(*entry) for entry in _native.list_senders()]


# A wait that ends sooner than this without a frame found the sender gone
# (or not there yet): the next wait starts after a pause, not at once.
_WAIT_SECONDS = 1.0
_GONE_PAUSE = 0.25


class FrameWatch:
    """A receiver of one sender and a thread that waits for its frames.

    The thread waits (using no CPU) until the sender has a new frame, marks
    it ready and calls wake(); it waits again only once the frame has been
    taken and `interval` seconds have passed since the last take, so that
    the monitor receives at most 1/interval frames a second of each sender
    and never while its wait runs. The receiver never asks for frame sync:
    the sender does not wait for the monitor.
    """

    def __init__(self, name: str, wake: Callable[[], None], interval: float) -> None:
        self.receiver = TextureReceiver(name)
        self.interval = interval
        self._wake = wake
        self._ready = threading.Event()
        self._taken = threading.Event()
        self._taken.set()
        self._stopping = threading.Event()
        self._next_wait = 0.0
        self._thread = threading.Thread(target=self._run, name=f"vemo-monitor {name!r}", daemon=True)
        self._thread.start()

    @property
    def ready(self) -> bool:
        return self._ready.is_set()

    def taken(self) -> None:
        """Called by the monitor after it received (or tried to) the frame
        that made this watch ready."""
        self._next_wait = time.monotonic() + self.interval
        self._ready.clear()
        self._taken.set()

    def _run(self) -> None:
        while not self._stopping.is_set():
            self._taken.wait()
            pause = self._next_wait - time.monotonic()
            if pause > 0 and self._stopping.wait(pause):
                break
            if self._stopping.is_set():
                break
            started = time.monotonic()
            try:
                arrived = self.receiver.wait(timeout=_WAIT_SECONDS)
            except (RuntimeError, ValueError):
                arrived = False  # unusable shared memory or a closed receiver: try again later
            if arrived:
                self._taken.clear()
                self._ready.set()
                self._wake()
            elif time.monotonic() - started < _WAIT_SECONDS * 0.9:
                self._stopping.wait(_GONE_PAUSE)

    def close(self) -> None:
        self._stopping.set()
        self._taken.set()
        self.receiver.cancel()
        self._thread.join()
        self.receiver.close()
