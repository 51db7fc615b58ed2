"""Pictures the OBS tests publish and expect back, top row first (as OBS's
screenshots are), RGBA 8 bits."""
from __future__ import annotations

import numpy as np


def picture(width: int, height: int, seed: int, kind: str = "opaque") -> np.ndarray:
    """`opaque`: random colours, alpha 255, with a bright top-left corner
    and a dark bottom row so that a flip is plain to see.
    `translucent`: colours no brighter than their alpha (so that they are
    valid premultiplied too), alpha in steps between 0 and 255."""
    rng = np.random.default_rng(seed)
    pixels = rng.integers(0, 256, size=(height, width, 4), dtype=np.uint8)
    if kind == "opaque":
        pixels[..., 3] = 255
        pixels[0, 0, :3] = 255
        pixels[-1, :, :3] = 0
        return pixels
    alpha = rng.choice(np.array([0, 1, 64, 128, 200, 254, 255], dtype=np.uint8), size=(height, width))
    pixels[..., 3] = alpha
    colour = pixels[..., :3].astype(np.uint16) * alpha[..., None] // 255
    pixels[..., :3] = colour.astype(np.uint8)
    return pixels
