"""Frame identity carried in the pixels.

The sender writes the frame number into the first pixel of a few rows spread
over the frame (top, middle, bottom); the receiver reads them back from the
texture it received into. All stamps equal: an intact frame of that number.
Stamps that differ: the frame was assembled from more than one frame (torn).
The rows are chosen symmetric about the middle, so a vertical flip on the way
does not read as tearing.

A stamp is one RGBA pixel whose four channels hold the frame number's bytes,
least significant first, as the values 0..255 - exact in every format
(8-bit unsigned, half and single float).
"""
from __future__ import annotations

import moderngl
import numpy as np

from bench.measure.formats import FrameConfig

TORN = -1


def stamp_rows(height: int) -> list[int]:
    return sorted({0, height // 2, height - 1 - height // 2, height - 1})


def encode(frame_number: int, config: FrameConfig) -> bytes:
    if not 0 <= frame_number < 1 << 32:
        raise ValueError(f"frame number out of range: {frame_number}")
    channels = [(frame_number >> (8 * i)) & 0xFF for i in range(4)]
    return np.array(channels, dtype=config.fmt.numpy_dtype).tobytes()


def decode(pixel: bytes, config: FrameConfig) -> int:
    """The frame number in one stamp pixel, or TORN when the pixel holds
    anything but four byte values."""
    values = np.frombuffer(pixel, dtype=config.fmt.numpy_dtype).astype(np.float64)
    rounded = np.rint(values)
    if values.size != 4 or not np.all(np.isfinite(values)) or np.any(rounded != values) \
            or np.any((rounded < 0) | (rounded > 255)):
        return TORN
    return sum(int(v) << (8 * i) for i, v in enumerate(rounded))


def frame_number_of(stamps: list[int]) -> int:
    """The frame all stamps agree on, or TORN."""
    if not stamps or TORN in stamps or any(s != stamps[0] for s in stamps):
        return TORN
    return stamps[0]


class FrameStamper:
    """Writes frame numbers into the sender's texture."""

    def __init__(self, texture: moderngl.Texture, config: FrameConfig):
        self._texture = texture
        self._config = config
        self._rows = stamp_rows(config.height)

    def stamp(self, frame_number: int) -> None:
        pixel = encode(frame_number, self._config)
        for row in self._rows:
            self._texture.write(pixel, viewport=(0, row, 1, 1))


class StampReader:
    """Reads the frame number back from the receiver's texture."""

    def __init__(self, ctx: moderngl.Context, texture: moderngl.Texture, config: FrameConfig):
        self._framebuffer = ctx.framebuffer(color_attachments=[texture])
        self._config = config
        self._rows = stamp_rows(config.height)

    def stamps(self) -> list[int]:
        return [
            decode(self._framebuffer.read(viewport=(0, row, 1, 1), components=4,
                                          dtype=self._config.fmt.moderngl_dtype), self._config)
            for row in self._rows
        ]

    def frame_number(self) -> int:
        return frame_number_of(self.stamps())

    def release(self) -> None:
        self._framebuffer.release()
