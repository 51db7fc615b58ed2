"""What the monitor draws with OpenGL (moderngl): pictures over a
checkerboard, and a layer of text and outlines drawn with Pillow."""
from __future__ import annotations

from typing import Any, Protocol

import moderngl
import numpy as np
from PIL import Image, ImageDraw, ImageFont

from vemo._monitor.layout import Rect

FONT_SIZE = 13
LINE_HEIGHT = 17
BACKGROUND = (0.11, 0.11, 0.12)

_VERTEX = """
#version 330
uniform vec4 rect;    // x, y, width, height in pixels, top-left origin
uniform vec2 target;  // the framebuffer's size
in vec2 corner;       // 0..1, y up
out vec2 uv;
void main() {
    vec2 pixel = vec2(rect.x + corner.x * rect.z, rect.y + (1.0 - corner.y) * rect.w);
    gl_Position = vec4(pixel.x / target.x * 2.0 - 1.0, 1.0 - pixel.y / target.y * 2.0, 0.0, 1.0);
    uv = corner;
}
"""

# The picture over a checkerboard, so that alpha shows; a sender that went
# away is shown dimmed and without colour. With alpha 1 the picture's texels
# come out unchanged.
_PICTURE = """
#version 330
uniform sampler2D picture;
uniform bool greyed;
in vec2 uv;
out vec4 colour;
void main() {
    vec4 texel = texture(picture, uv);
    ivec2 square = ivec2(gl_FragCoord.xy) / 8;
    vec3 checker = ((square.x + square.y) % 2 == 0) ? vec3(0.40) : vec3(0.60);
    vec3 rgb = mix(checker, texel.rgb, texel.a);
    if (greyed) {
        rgb = vec3(dot(rgb, vec3(0.299, 0.587, 0.114)) * 0.5 + 0.1);
    }
    colour = vec4(rgb, 1.0);
}
"""

# The text layer: rows top first, so its v runs down.
_LAYER = """
#version 330
uniform sampler2D layer;
in vec2 uv;
out vec4 colour;
void main() {
    colour = texture(layer, vec2(uv.x, 1.0 - uv.y));
}
"""


def load_font(size: int = FONT_SIZE) -> Any:
    """Pillow's own TrueType font, which needs no system font; DejaVu Sans
    where this Pillow has none."""
    try:
        return ImageFont.load_default(size=size)
    except (TypeError, OSError):  # Pillow before 10.1, or built without FreeType
        return ImageFont.truetype("DejaVuSans.ttf", size)


class Painter:
    """Draws into the framebuffer that is in use, of the size given to begin()."""

    def __init__(self, ctx: moderngl.Context) -> None:
        self.ctx = ctx
        corners = ctx.buffer(np.array([0, 0, 1, 0, 0, 1, 1, 1], dtype="f4").tobytes())
        self._picture = ctx.program(vertex_shader=_VERTEX, fragment_shader=_PICTURE)
        self._layer = ctx.program(vertex_shader=_VERTEX, fragment_shader=_LAYER)
        self._picture_quad = ctx.vertex_array(self._picture, [(corners, "2f", "corner")])
        self._layer_quad = ctx.vertex_array(self._layer, [(corners, "2f", "corner")])
        self._layer_texture: moderngl.Texture | None = None
        self.size = (1, 1)

    def begin(self, size: tuple[int, int]) -> None:
        self.size = size
        self.ctx.viewport = (0, 0, *size)
        self.ctx.disable(moderngl.BLEND | moderngl.DEPTH_TEST)
        self.ctx.clear(*BACKGROUND)

    def picture(self, texture: moderngl.Texture, rect: Rect, greyed: bool = False, nearest: bool = False) -> None:
        if rect.width <= 0 or rect.height <= 0:
            return
        texture.filter = (moderngl.NEAREST, moderngl.NEAREST) if nearest else (moderngl.LINEAR, moderngl.LINEAR)
        texture.use(0)
        self._picture["picture"] = 0
        self._picture["greyed"] = greyed
        self._set_rect(self._picture, rect)
        self._picture_quad.render(moderngl.TRIANGLE_STRIP)

    def layer(self, image: Image.Image | None) -> None:
        """The text layer, an RGBA image of the framebuffer's size, over what
        is drawn; None: the one given last, unchanged."""
        if image is not None:
            if self._layer_texture is None or self._layer_texture.size != image.size:
                if self._layer_texture is not None:
                    self._layer_texture.release()
                self._layer_texture = self.ctx.texture(image.size, 4)
                self._layer_texture.filter = (moderngl.NEAREST, moderngl.NEAREST)
            self._layer_texture.write(image.tobytes())
        if self._layer_texture is None:
            return
        self._layer_texture.use(0)
        self._layer["layer"] = 0
        self._set_rect(self._layer, Rect(0, 0, *self.size))
        self.ctx.enable(moderngl.BLEND)
        self.ctx.blend_func = moderngl.SRC_ALPHA, moderngl.ONE_MINUS_SRC_ALPHA
        self._layer_quad.render(moderngl.TRIANGLE_STRIP)
        self.ctx.disable(moderngl.BLEND)

    def _set_rect(self, program: moderngl.Program, rect: Rect) -> None:
        program["rect"] = (rect.x, rect.y, rect.width, rect.height)
        program["target"] = self.size


class Canvas(Protocol):
    """What the monitor draws text and outlines with (ImageDraw's calls)."""

    def text(self, xy: tuple[float, float], text: str, fill: Any = None, font: Any = None) -> None: ...
    def rectangle(self, xy: Any, fill: Any = None, outline: Any = None, width: int = 1) -> None: ...


class _Unchanged:
    """A canvas that draws nothing: the text layer stays as it was."""

    def text(self, xy: tuple[float, float], text: str, fill: Any = None, font: Any = None) -> None:
        pass

    def rectangle(self, xy: Any, fill: Any = None, outline: Any = None, width: int = 1) -> None:
        pass


UNCHANGED = _Unchanged()


def new_layer(size: tuple[int, int]) -> tuple[Image.Image, ImageDraw.ImageDraw]:
    image = Image.new("RGBA", size, (0, 0, 0, 0))
    return image, ImageDraw.Draw(image)
