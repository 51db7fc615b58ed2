"""ImageSender: publishes images from memory under a sender name."""
from __future__ import annotations

import threading
from types import TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt

from vemo import _checks, _native, _waiting

# How long a send waits, at most, for frame-sync receivers to take the
# previous frame (ImageReceiver(frame_sync=True)); short, so that a stopped
# receiver costs a sender little.
DEFAULT_SYNC_TIMEOUT = _native.DEFAULT_SYNC_TIMEOUT_MS / 1000


class ImageSender:
    """A sender that publishes numpy arrays (or any buffer-protocol image).

    Texture receivers and image receivers see its frames alike. A new size
    or format from one frame to the next republishes the sender, as a
    texture sender's does. Closed by close(), at the end of a with block,
    or when garbage collected.
    """

    def __init__(self, name: str) -> None:
        if not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        if not name:
            raise ValueError("name must not be empty")
        if "\0" in name:
            raise ValueError("name must not contain a NUL character")
        if len(name.encode()) > 255:
            raise ValueError(f"name is {len(name.encode())} bytes long in UTF-8: at most 255")
        self._name = name
        self._native: _native.ImageSender | None = _native.ImageSender(name)
        self._frame_open = False
        # A frame() block lends the slot to one caller; a send from another
        # thread while it is open would drop that slot under the caller.
        self._lock = threading.Lock()

    @property
    def name(self) -> str:
        return self._name

    @property
    def closed(self) -> bool:
        return self._native is None

    @property
    def frame_sync_receivers(self) -> int:
        """How many receivers asked this sender to wait for them (frame
        sync) and still run; 0 before the first frame."""
        return self._open_native().frame_sync_receivers()

    def send(self, image: Any, channel_order: str = "rgb", sync_timeout: float = DEFAULT_SYNC_TIMEOUT) -> None:
        """Publish `image`, top row first, as the next frame.

        Shape (height, width) is grey, (height, width, channels) has 1, 3 or
        4 channels of uint8, or 4 of float16 or float32; `channel_order`
        "bgr" is OpenCV's. Any strides; pixels packed within each row (the
        usual case, flipped views included) are read in place with one copy
        into shared memory. Raises ValueError or TypeError naming what is
        wrong, and RuntimeError when the library could not publish; either
        way nothing is published and earlier frames stay as they were.

        With frame-sync receivers, the send first waits until each has
        received the previous frame, at most `sync_timeout` seconds (the GIL
        is released meanwhile).
        """
        self._open_native()  # a closed sender says so before anything else
        order = _checks.channel_order(channel_order)
        sync_ms = _waiting.sync_timeout_ms(sync_timeout)
        array = _checks.as_image(image)
        layout = _checks.send_layout(array, order)
        if array.dtype != np.uint8 and order == "bgr":
            # The library swaps channels of 8-bit images only.
            array = array[..., [2, 1, 0, 3]]
        if not _checks.rows_are_packed(array):
            array = np.ascontiguousarray(array)
        with self._lock:
            native = self._open_native()
            if self._frame_open:
                raise RuntimeError("send() called inside this sender's frame() block")
            native.send(array, layout, sync_ms)

    def frame(self, width: int, height: int, dtype: npt.DTypeLike = np.uint8,
              channels: int = 4, sync_timeout: float = DEFAULT_SYNC_TIMEOUT) -> FrameBlock:
        """The next frame slot itself as a writable (height, width, 4) array,
        top row first, for a with block: fill it inside the block, and it is
        published when the block ends, with no copy. It holds an older
        frame's pixels: write every one. If the block raises, nothing is
        published. The array is valid only inside the block.

            with sender.frame(1920, 1080) as image:
                image[...] = ...
        """
        width, height = _checks.size(width, height)
        sync_ms = _waiting.sync_timeout_ms(sync_timeout)
        found = _checks.dtype_of(dtype)
        if channels != 4:
            raise ValueError(f"a frame slot has 4 channels (RGBA), not {channels}")
        return FrameBlock(self, width, height, _checks.slot_layout(found), sync_ms)

    def _begin(self, width: int, height: int, layout: int) -> tuple[_native.ImageSender, np.ndarray[Any, Any]]:
        with self._lock:
            native = self._open_native()
            if self._frame_open:
                raise RuntimeError("frame() blocks of one sender cannot nest")
            image = native.begin(width, height, layout)
            self._frame_open = True
        return native, image

    def _end(self, native: _native.ImageSender, publish: bool, sync_ms: int) -> None:
        with self._lock:
            self._frame_open = False
            if publish:
                native.commit(sync_ms)
            else:
                native.abort()

    def close(self) -> None:
        """Withdraw the sender; safe to call again."""
        with self._lock:
            if self._frame_open:
                # The block's array points into the sender's shared memory.
                raise RuntimeError("close() called inside this sender's frame() block")
            native, self._native = self._native, None
        if native is not None:
            native.close()

    def _open_native(self) -> _native.ImageSender:
        if self._native is None:
            raise ValueError(f"the sender {self._name!r} is closed")
        return self._native

    def __enter__(self) -> ImageSender:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        native = getattr(self, "_native", None)
        if native is not None:
            native.close()

    def __repr__(self) -> str:
        return f"ImageSender({self._name!r}{', closed' if self.closed else ''})"


class FrameBlock:
    """What ImageSender.frame() returns: a with block around one frame slot.
    (A class rather than a generator: the block costs next to nothing, as
    publishing without a copy should.)"""

    __slots__ = ("_sender", "_size", "_layout", "_sync_ms", "_native", "_image")

    def __init__(self, sender: ImageSender, width: int, height: int, layout: int, sync_ms: int) -> None:
        self._sender, self._size, self._layout, self._sync_ms = sender, (width, height), layout, sync_ms
        self._native: _native.ImageSender | None = None
        self._image: np.ndarray[Any, Any] | None = None

    def __enter__(self) -> np.ndarray[Any, Any]:
        if self._native is not None:
            raise RuntimeError("a frame() block is entered once")
        self._native, self._image = self._sender._begin(*self._size, self._layout)
        return self._image

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        assert self._native is not None and self._image is not None
        try:
            self._sender._end(self._native, publish=kind is None, sync_ms=self._sync_ms)
        finally:
            # What keeps a reference after the block can no longer write
            # into a slot that may by now be someone else's frame.
            self._image.flags.writeable = False
