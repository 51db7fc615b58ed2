"""Frames of known pixels, each telling which it is: pixel (0, 0) of the top
row holds the frame's number, the rest comes from a generator seeded with
that number and the size. A received frame is therefore checked whole, and
a frame upside down, shifted or of another size cannot pass for one."""
from __future__ import annotations

import numpy as np


def frame(number: int, width: int, height: int, dtype: str = "uint8") -> np.ndarray:
    """RGBA, top row first; alpha varies, so that straight alpha is checked."""
    rng = np.random.default_rng([number, width, height])
    if dtype == "float32":
        # Outside 0..1 too, and values on and beside the rounding boundaries.
        pixels = rng.uniform(-0.25, 1.25, (height, width, 4)).astype(np.float32)
        pixels[0, 0] = (number & 0xFF, (number >> 8) & 0xFF, (number >> 16) & 0xFF, 255)
        pixels[0, 0] /= 255.0
        return pixels
    pixels = rng.integers(0, 256, (height, width, 4), dtype=np.uint8)
    pixels[0, 0] = (number & 0xFF, (number >> 8) & 0xFF, (number >> 16) & 0xFF, 255)
    return pixels


def as_rgba8(pixels: np.ndarray) -> np.ndarray:
    """A float frame as the library gives it to an 8-bit consumer: clamped to
    0..1 and rounded to nearest, as OpenGL converts."""
    if pixels.dtype == np.uint8:
        return pixels
    return np.floor(np.clip(pixels, 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8)


def number_of(rgba8: np.ndarray) -> int:
    r, g, b = (int(v) for v in rgba8[0, 0, :3])
    return r | (g << 8) | (b << 16)


def check(received: np.ndarray, dtype: str = "uint8", opaque: bool = False) -> int:
    """Asserts that `received` (RGBA8, top row first) is a whole frame, with
    alpha 255 when it came in a format without alpha; returns its number."""
    height, width = received.shape[:2]
    number = number_of(received)
    expected = as_rgba8(frame(number, width, height, dtype)).copy()
    if opaque:
        expected[..., 3] = 255
    if not np.array_equal(received, expected):
        wrong = np.argwhere(np.any(received != expected, axis=-1))
        raise AssertionError(f"frame {number} ({width}x{height}): {len(wrong)} pixels differ, first at {wrong[0]}: "
                             f"{received[tuple(wrong[0])]} != {expected[tuple(wrong[0])]}")
    return number


# How each GStreamer format keeps an RGBA frame's bytes; X bytes are junk
# (the frame's alpha), which a receiver must not take for alpha.
CHANNEL_ORDER = {"RGBA": [0, 1, 2, 3], "BGRA": [2, 1, 0, 3], "RGBx": [0, 1, 2, 3], "BGRx": [2, 1, 0, 3]}


def in_format(rgba: np.ndarray, fmt: str) -> bytes:
    return np.ascontiguousarray(rgba[..., CHANNEL_ORDER[fmt]]).tobytes()
