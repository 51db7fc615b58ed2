"""The demo's animated test pattern, as a pure function of size, format and frame.

The sender draws it with the fragment shader below; the check recomputes it
with numpy. Every channel starts as a whole number k in 0..255 computed with
unsigned integer arithmetic, which the GPU and numpy agree on bit for bit, and
is then turned into a value that the texture format stores exactly:

- 8-bit formats store k itself (the shader writes k / 255, which the
  framebuffer rounds back to k);
- float formats store (k - 128) / 64, a value with few significant bits, so
  that negative values and values above 1 travel too; RGBA32F adds a fine
  term below float16 precision to show that all 32 bits arrive.

Pixel (0, 0) carries the frame number in its red, green and blue channels
(k = its three low bytes), so that a receiver can tell which frame it got.
Row 0 is the first row of the texture (the bottom one in OpenGL terms).
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from demo_options import FORMAT_NAMES


@dataclass(frozen=True)
class PixelFormat:
    name: str
    gl_internal_format: int
    moderngl_dtype: str  # moderngl's texture dtype for this format
    numpy_dtype: str
    is_float: bool


FORMATS = {
    f.name: f
    for f in (
        PixelFormat("rgba8", 0x8058, "f1", "u1", False),
        PixelFormat("srgb8_alpha8", 0x8C43, "f1", "u1", False),
        PixelFormat("rgba16f", 0x881A, "f2", "f2", True),
        PixelFormat("rgba32f", 0x8814, "f4", "f4", True),
    )
}
assert tuple(FORMATS) == FORMAT_NAMES, "demo_options lists the formats the demo offers"

# Format kinds as the shader sees them.
_KIND = {"rgba8": 0, "srgb8_alpha8": 0, "rgba16f": 1, "rgba32f": 2}


def _channel_bytes(width: int, height: int, frame: int) -> np.ndarray:
    """The whole numbers k (0..255) of every channel, shape (height, width, 4)."""
    y, x = np.mgrid[0:height, 0:width].astype(np.uint32)
    n = np.uint32(frame)
    r = (x + n * np.uint32(3)) & np.uint32(255)
    g = (y + n * np.uint32(2)) & np.uint32(255)
    bar = ((x - n * np.uint32(8)) & np.uint32(63)) < np.uint32(8)
    b = np.where(bar, np.uint32(255), (x ^ y) & np.uint32(255))
    checker = ((x >> np.uint32(4)) ^ (y >> np.uint32(4))) & np.uint32(1)
    a = np.uint32(255) - checker * np.uint32(64)
    k = np.stack([r, g, b, a], axis=-1)
    k[0, 0, :3] = [frame & 255, (frame >> 8) & 255, (frame >> 16) & 255]
    return k


def expected_frame(width: int, height: int, fmt: PixelFormat, frame: int) -> np.ndarray:
    """The texel values the sender's texture holds for `frame`, shape (height, width, 4)."""
    k = _channel_bytes(width, height, frame)
    if not fmt.is_float:
        return k.astype(np.uint8)
    values = (k.astype(np.float64) - 128.0) / 64.0
    if fmt.name == "rgba32f":
        y, x = np.mgrid[0:height, 0:width]
        values[..., 0] += (x & 255) / 1048576.0
        values[..., 1] += (y & 255) / 1048576.0
    return values.astype(fmt.numpy_dtype)


def frame_number_of(corner_pixel: np.ndarray, fmt: PixelFormat) -> int:
    """Reads the frame number from pixel (0, 0), as stored by `expected_frame`."""
    if fmt.is_float:
        k = np.rint(corner_pixel[:3].astype(np.float64) * 64.0 + 128.0).astype(np.int64)
    else:
        k = corner_pixel[:3].astype(np.int64)
    return int(k[0]) | int(k[1]) << 8 | int(k[2]) << 16


def to_rgba8_image(texels: np.ndarray, fmt: PixelFormat) -> np.ndarray:
    """An 8-bit picture of the texels, top row first, for saving as PNG."""
    if fmt.is_float:
        k = np.clip(np.rint(texels.astype(np.float64) * 64.0 + 128.0), 0, 255).astype(np.uint8)
    else:
        k = texels.astype(np.uint8)
    return np.ascontiguousarray(k[::-1])


VERTEX_SHADER = """
#version 330 core
void main() {
    // One triangle that covers the whole viewport.
    vec2 corner = vec2(float((gl_VertexID & 1) << 2), float((gl_VertexID & 2) << 1)) - 1.0;
    gl_Position = vec4(corner, 0.0, 1.0);
}
"""

FRAGMENT_SHADER = """
#version 330 core
uniform uint frame;
uniform int kind;  // 0: 8-bit, 1: float, 2: float with the fine term
out vec4 color;

float stored(uint k) {
    return kind == 0 ? float(k) / 255.0 : (float(k) - 128.0) / 64.0;
}

void main() {
    uint x = uint(gl_FragCoord.x);
    uint y = uint(gl_FragCoord.y);
    uvec4 k;
    k.r = (x + frame * 3u) & 255u;
    k.g = (y + frame * 2u) & 255u;
    k.b = ((x - frame * 8u) & 63u) < 8u ? 255u : ((x ^ y) & 255u);
    k.a = 255u - (((x >> 4u) ^ (y >> 4u)) & 1u) * 64u;
    if (x == 0u && y == 0u) {
        k.rgb = uvec3(frame & 255u, (frame >> 8u) & 255u, (frame >> 16u) & 255u);
    }
    color = vec4(stored(k.r), stored(k.g), stored(k.b), stored(k.a));
    if (kind == 2) {
        color.r += float(x & 255u) / 1048576.0;
        color.g += float(y & 255u) / 1048576.0;
    }
}
"""


class PatternRenderer:
    """Draws the pattern into a moderngl texture of the given size and format."""

    def __init__(self, ctx, width: int, height: int, fmt: PixelFormat):
        self._ctx = ctx
        self.texture = ctx.texture((width, height), 4, dtype=fmt.moderngl_dtype,
                                   internal_format=fmt.gl_internal_format)
        self._fbo = ctx.framebuffer(color_attachments=[self.texture])
        self._program = ctx.program(vertex_shader=VERTEX_SHADER, fragment_shader=FRAGMENT_SHADER)
        self._program["kind"].value = _KIND[fmt.name]
        self._vao = ctx.vertex_array(self._program, [])

    def draw(self, frame: int) -> None:
        self._program["frame"].value = frame
        self._fbo.use()
        self._vao.render(mode=self._ctx.TRIANGLES, vertices=3)
        self._ctx.finish()

    def release(self) -> None:
        for obj in (self._vao, self._program, self._fbo, self.texture):
            obj.release()


