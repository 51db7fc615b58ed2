"""ImageReceiver: the newest frame of a sender, copied into memory."""
from __future__ import annotations

import threading
import time
from types import TracebackType
from typing import Any

import numpy as np

from vemo import _checks, _native, _waiting

_EXACT_FLOAT: dict[int, np.dtype[Any]] = {_native.GL_RGBA16F: np.dtype(np.float16),
                                          _native.GL_RGBA32F: np.dtype(np.float32)}
# A sender that changes size between the description and the copy is
# described afresh; more than this many changes in a row is no stream.
_SIZE_CHANGES = 3


def format_name(gl_internal_format: int) -> str:
    """The library's name of a frame format ("rgba8", "srgb8_alpha8", ...),
    or the value in hex for one it does not name."""
    return _native.format_name(gl_internal_format) or hex(gl_internal_format)


class ImageReceiver:
    """Receives the frames of one sender, or of the active sender (the most
    recently registered live one) without a name, into memory.

    After a receive, `frame_number`, `publish_time_ns` (CLOCK_MONOTONIC, as
    time.monotonic_ns()), `width`, `height`, `gl_internal_format` and
    `format` describe the frame received.

    With frame_sync=True the sender waits, before each frame it sends (up
    to its own short bound), until this receiver has received the previous
    one: a receiver calling receive(timeout=...) in a loop then gets every
    frame, numbered without a gap.
    """

    def __init__(self, name: str = "", *, frame_sync: bool = False) -> None:
        _checks.receiver_name(name)
        self._name = name
        _checks.flag(frame_sync, "frame_sync")
        self._native: _native.ImageReceiver | None = _native.ImageReceiver(name)
        if frame_sync:
            self._native.set_frame_sync(True)
        self._frame_sync = frame_sync
        self._lock = threading.Lock()
        self.frame_number = 0
        self.publish_time_ns = 0
        self.width = 0
        self.height = 0
        self.gl_internal_format = 0

    @property
    def name(self) -> str:
        return self._name

    @property
    def closed(self) -> bool:
        return self._native is None

    @property
    def frame_sync(self) -> bool:
        return self._frame_sync

    @property
    def in_frame_sync(self) -> bool:
        """Whether the sender waits for this receiver now, as of the last
        receive or wait: False with frame_sync off, before the first frame,
        and when the sender already waits for the 32 receivers it can (this
        one then runs unsynced and may miss frames, until a place comes free
        and its next receive takes it)."""
        return self._open_native().in_frame_sync()

    @property
    def format(self) -> str:
        """The received frame's format: "rgba8", "rgba16f", "rgba32f", ...;
        empty before the first frame."""
        if self.gl_internal_format == 0:
            return ""
        return format_name(self.gl_internal_format)

    def receive(self, out: Any = None, channel_order: str = "rgb",
                timeout: float | None = 0.0) -> np.ndarray[Any, Any] | None:
        """The newest frame, top row first, or None when there is none newer
        than the last one received (or no sender).

        `timeout` (seconds) waits for the next frame when there is none yet:
        0 (the default) does not wait, None waits without end. The wait uses
        no CPU, wakes within microseconds of the sender's publish, releases
        the GIL, and ends with KeyboardInterrupt on Ctrl-C. It returns None
        when the timeout passes, when the sender goes away (withdrawn or
        killed) or when cancel() is called.

        Without `out`: a new (height, width, 4) array, uint8 for 8-bit
        frames, float16 / float32 for RGBA16F / RGBA32F frames. With `out`
        (a writable array, any strides): filled and returned; (height,
        width, 4) or (height, width, 3) uint8 takes any frame (floats
        clamped to 0..1 and rounded), float16 / float32 only a frame of that
        format. When `out` does not fit the frame, ValueError and nothing is
        written; the frame stays new for the next receive.
        """
        order = _checks.channel_order(channel_order)
        if out is not None:
            out = self._checked_out(out)
        seconds = _waiting.checked_timeout(timeout)
        deadline = None if seconds is None else time.monotonic() + seconds
        while True:
            frame = self._receive_newest(out, order)
            if frame is not None:
                return frame
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return None
            if _waiting.wait(self._open_native().wait, remaining) != _waiting.NEW_FRAME:
                return None

    def cancel(self) -> None:
        """Ends a receive(timeout=...) waiting in another thread (it returns
        None); when none waits, the next one returns None at once."""
        native = self._native
        if native is not None:
            native.cancel_wait()

    def _receive_newest(self, out: np.ndarray[Any, Any] | None, order: str) -> np.ndarray[Any, Any] | None:
        with self._lock:
            native = self._open_native()
            if not native.is_updated():
                return None
            for _ in range(_SIZE_CHANGES):
                info = native.frame_info()
                if info is None:
                    return None
                width, height, gl_format = info[0], info[1], info[2]
                if not _native.format_receivable_in_memory(gl_format):
                    raise RuntimeError(f"the sender's frames are {format_name(gl_format)}, "
                                       f"which only texture receivers take; memory receivers take "
                                       f"rgba8, srgb8_alpha8, rgb8, srgb8, rgba16f and rgba32f")
                target, layout = self._target(out, width, height, gl_format, order)
                received, described = native.receive(target, layout)
                if received:
                    assert described is not None
                    self._describe(described)
                    return self._finish(out, target, order)
                if described is None:
                    return None
                if described[:3] == (width, height, gl_format):
                    raise RuntimeError(f"the library could not copy the frame of "
                                       f"{self._name or 'the active sender'!r} ({native.last_reason()})")
        raise RuntimeError(f"the sender {self._name or '(active)'!r} changed size {_SIZE_CHANGES} "
                           f"times while a frame was copied")

    def _target(self, out: np.ndarray[Any, Any] | None, width: int, height: int, gl_format: int,
                order: str) -> tuple[np.ndarray[Any, Any], int]:
        """Where the library copies to, and in which layout."""
        exact = _EXACT_FLOAT.get(gl_format)
        if out is None:
            if exact is not None:
                return np.empty((height, width, 4), exact), _checks.float_layout(exact)
            layout = _native.BGRA8 if order == "bgr" else _native.RGBA8
            return np.empty((height, width, 4), np.uint8), layout
        if out.shape[:2] != (height, width):
            raise ValueError(f"out has shape {out.shape} but the frame is {width}x{height}: "
                             f"out must have shape ({height}, {width}, {out.shape[2]})")
        if out.dtype != np.uint8 and out.dtype != exact:
            raise ValueError(f"out has dtype {out.dtype} but the frame is "
                             f"{format_name(gl_format)}: a uint8 out takes any "
                             f"frame, a float out only a frame of the same precision")
        if out.dtype == np.uint8:
            layout = _checks.send_layout(out, order)
        else:
            layout = _checks.float_layout(np.dtype(out.dtype))
        if _checks.rows_are_packed(out):
            return out, layout
        return np.empty(out.shape, out.dtype), layout

    def _finish(self, out: np.ndarray[Any, Any] | None, target: np.ndarray[Any, Any],
                order: str) -> np.ndarray[Any, Any]:
        if target.dtype != np.uint8 and order == "bgr":
            # The library swaps channels of 8-bit frames only.
            target[..., [0, 2]] = target[..., [2, 0]]
        if out is None:
            return target
        if target is not out:
            out[...] = target
        return out

    @staticmethod
    def _checked_out(given: Any) -> np.ndarray[Any, Any]:
        if isinstance(given, np.ndarray):
            out: np.ndarray[Any, Any] = given
        else:
            try:
                out = np.asarray(memoryview(given))
            except TypeError as error:
                raise TypeError(f"out must be a numpy array or a writable buffer: {error}") from error
        if not out.flags.writeable:
            raise ValueError("out is read-only")
        if out.ndim != 3 or out.shape[2] not in (3, 4):
            raise ValueError(f"out must have shape (height, width, 3 or 4), not {out.shape}")
        if out.dtype not in _checks.DTYPES:
            raise ValueError(f"out has dtype {out.dtype}: use uint8, float16 or float32")
        if out.dtype != np.uint8 and out.shape[2] != 4:
            raise ValueError(f"a {out.dtype} out must have 4 channels (RGBA), not {out.shape[2]}")
        return out

    def _describe(self, described: tuple[int, int, int, int, int]) -> None:
        (self.width, self.height, self.gl_internal_format, self.frame_number,
         self.publish_time_ns) = described

    def close(self) -> None:
        """Disconnect; safe to call again."""
        with self._lock:
            native, self._native = self._native, None
        if native is not None:
            native.close()

    def _open_native(self) -> _native.ImageReceiver:
        if self._native is None:
            raise ValueError("the receiver is closed")
        return self._native

    def __enter__(self) -> ImageReceiver:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        native = getattr(self, "_native", None)
        if native is not None:
            native.close()

    def __repr__(self) -> str:
        return f"ImageReceiver({self._name!r}{', closed' if self.closed else ''})"
