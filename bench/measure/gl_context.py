"""Headless OpenGL for the benchmark: an EGL context (Mesa renders without a
display or GPU) and textures of a frame configuration."""
from __future__ import annotations

import moderngl
import numpy as np

from bench.measure.formats import FrameConfig


def create_context() -> moderngl.Context:
    # moderngl's own stubs mistype `backend`; its documentation and code take a name.
    return moderngl.create_standalone_context(backend="egl")  # type: ignore[arg-type]


def _pattern(config: FrameConfig) -> np.ndarray:
    """Content that varies across the frame, so that no copy can take a
    shortcut over uniform memory."""
    count = config.width * config.height * 4
    noise = (np.arange(count, dtype=np.uint32) * np.uint32(2654435761)) >> np.uint32(24)
    if config.fmt.numpy_dtype is np.uint8:
        return noise.astype(np.uint8)
    return (noise.astype(np.float32) / 255.0).astype(config.fmt.numpy_dtype)


def make_texture(ctx: moderngl.Context, config: FrameConfig, filled: bool = True) -> moderngl.Texture:
    texture = ctx.texture((config.width, config.height), 4, dtype=config.fmt.moderngl_dtype)
    if filled:
        texture.write(_pattern(config).tobytes())
    return texture
