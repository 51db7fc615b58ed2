"""The pictures the Vulkan examples send, as numpy arrays, top row first."""
from __future__ import annotations

import numpy as np

# The examples' formats: numpy dtype of a texel's channels, and channels.
FORMATS = {"rgba8": (np.uint8, 4), "rgba16f": (np.float16, 4), "rgba32f": (np.float32, 4),
           "rgb10a2": (np.uint32, 1)}


def picture(width: int, height: int, n: int, fmt: str = "rgba8") -> np.ndarray:
    """Frame n of vk_sender: (x & 255, y & 255, n & 255, 255) at (x, y); for
    the float formats the same numbers with alpha 1, for rgb10a2
    (x & 1023, y & 1023, n & 1023, 3) packed."""
    y, x = np.mgrid[0:height, 0:width].astype(np.uint32)
    if fmt == "rgb10a2":
        return ((x & 1023) | (y & 1023) << 10 | np.uint32(n & 1023) << 20 | np.uint32(3) << 30)[..., None]
    dtype, _ = FORMATS[fmt]
    alpha = 255 if fmt == "rgba8" else 1
    texels = np.stack([x & 255, y & 255, np.full_like(x, n & 255), np.full_like(x, alpha)], axis=-1)
    return texels.astype(dtype)


def frame_number(texels: np.ndarray, fmt: str = "rgba8") -> int:
    """n, as the picture says it (its first texel)."""
    if fmt == "rgb10a2":
        return int(texels[0, 0, 0] >> 20) & 1023
    return int(texels[0, 0, 2])


def read_texels(path, width: int, height: int, fmt: str = "rgba8") -> np.ndarray:
    dtype, channels = FORMATS[fmt]
    return np.fromfile(path, dtype).reshape(height, width, channels)
