"""ImageSender: publishes images from memory under a sender name."""
from __future__ import annotations

from types import TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt

from vemo import _checks, _native, _waiting

DEFAULT_SYNC_TIMEOUT = _waiting.DEFAULT_SYNC_TIMEOUT

# A with block around one lent frame slot (native: see frame()).
FrameBlock = _native.FrameBlock
_MAX_SIDE = _checks.MAX_SIDE


class ImageSender:
    """A sender that publishes numpy arrays (or any buffer-protocol image).

    Texture receivers and image receivers see its frames alike. A new size
    or format from one frame to the next republishes the sender, as a
    texture sender's does. Closed by close(), at the end of a with block,
    or when garbage collected.
    """

    def __init__(self, name: str) -> None:
        self._name = _checks.sender_name(name)
        # It also refuses a send or close while a frame() block has its slot
        # lent, from any thread: either would drop the slot under the caller.
        self._native: _native.ImageSender | None = _native.ImageSender(name)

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
        self._open_native().send(array, layout, sync_ms)

    def frame(self, width: int, height: int, dtype: npt.DTypeLike = np.uint8,
              channels: int = 4, sync_timeout: float = DEFAULT_SYNC_TIMEOUT) -> FrameBlock:
        """The next frame slot itself as a writable (height, width, 4) array,
        top row first, for a with block: fill it inside the block, and it is
        published when the block ends, with no copy. It holds an older
        frame's pixels: write every one. If the block raises, nothing is
        published. Afterwards the array is read-only; it and its views stay
        safe to read but may show a later frame: copy what is to be kept.

            with sender.frame(1920, 1080) as image:
                image[...] = ...
        """
        # The usual call takes the shortest way through each check: every
        # Python step costs microseconds here, and the block itself costs
        # next to nothing (no copy).
        if not (type(width) is int and type(height) is int and 0 < width <= _MAX_SIDE and 0 < height <= _MAX_SIDE):
            width, height = _checks.size(width, height)
        sync_ms = (_native.DEFAULT_SYNC_TIMEOUT_MS if sync_timeout is DEFAULT_SYNC_TIMEOUT
                   else _waiting.sync_timeout_ms(sync_timeout))
        layout = _native.RGBA8 if dtype is np.uint8 else _checks.slot_layout(_checks.dtype_of(dtype))
        if channels != 4:
            raise ValueError(f"a frame slot has 4 channels (RGBA), not {channels}")
        native = self._native
        if native is None:
            raise self._closed()
        return native.frame(width, height, layout, sync_ms, self)

    def close(self) -> None:
        """Withdraw the sender; safe to call again. Refused (RuntimeError)
        inside a frame() block, whose array points into the sender's shared
        memory."""
        native = self._native
        if native is not None:
            native.close()
            self._native = None

    def _open_native(self) -> _native.ImageSender:
        if self._native is None:
            raise self._closed()
        return self._native

    def _closed(self) -> ValueError:
        return ValueError(f"the sender {self._name!r} is closed")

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

