"""The frame configurations the benchmark runs and how each format maps onto
moderngl, numpy and the OpenGL enums a PyOpenGL user would pass."""
from __future__ import annotations

import re
from dataclasses import dataclass

import numpy as np

# OpenGL enums, spelled out so that code which never touches PyOpenGL need
# not import it.
GL_UNSIGNED_BYTE = 0x1401
GL_FLOAT = 0x1406
GL_HALF_FLOAT = 0x140B


@dataclass(frozen=True)
class PixelFormat:
    name: str             # as given on the command line
    gl_internal: str      # for people reading the table
    moderngl_dtype: str   # ctx.texture(..., dtype=)
    numpy_dtype: type     # one channel
    gl_type: int          # the `type` argument of glGetTexImage / glTexSubImage2D

    @property
    def bytes_per_pixel(self) -> int:
        return 4 * np.dtype(self.numpy_dtype).itemsize


FORMATS = {
    f.name: f
    for f in (
        PixelFormat("rgba8", "GL_RGBA8", "f1", np.uint8, GL_UNSIGNED_BYTE),
        PixelFormat("rgba16f", "GL_RGBA16F", "f2", np.float16, GL_HALF_FLOAT),
        PixelFormat("rgba32f", "GL_RGBA32F", "f4", np.float32, GL_FLOAT),
    )
}


@dataclass(frozen=True)
class FrameConfig:
    width: int
    height: int
    fmt: PixelFormat

    @property
    def frame_bytes(self) -> int:
        return self.width * self.height * self.fmt.bytes_per_pixel

    @property
    def label(self) -> str:
        return f"{self.width}x{self.height} {self.fmt.name}"

    @property
    def key(self) -> str:
        return f"{self.width}x{self.height}_{self.fmt.name}"


DEFAULT_CONFIGS = "1280x720:rgba8,1920x1080:rgba8,3840x2160:rgba8,1920x1080:rgba16f,1920x1080:rgba32f"

_CONFIG_RE = re.compile(r"^(\d+)x(\d+):(\w+)$")


def parse_configs(text: str) -> list[FrameConfig]:
    """`WxH:format[,WxH:format...]` -> configurations, in the order given."""
    configs = []
    for item in text.split(","):
        match = _CONFIG_RE.match(item.strip())
        if not match:
            raise ValueError(f"not WIDTHxHEIGHT:FORMAT: {item!r}")
        width, height, fmt = int(match[1]), int(match[2]), match[3].lower()
        if fmt not in FORMATS:
            raise ValueError(f"unknown format {fmt!r} (known: {', '.join(FORMATS)})")
        if not (1 <= width <= 16384 and 1 <= height <= 16384):
            raise ValueError(f"size out of range: {item!r}")
        configs.append(FrameConfig(width, height, FORMATS[fmt]))
    if not configs:
        raise ValueError("no configuration given")
    return configs
