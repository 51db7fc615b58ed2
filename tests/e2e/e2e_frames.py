"""Frames whose every pixel says which frame, and which sender, it belongs to.

Sender and receiver processes build the same picture from (frame number,
seed, size), so a receiver can check a texture it got against what the sender
wrote, bit for bit, and name the frame it holds from any one pixel: a torn
frame, one mixed from two frames, one from the wrong sender, a flipped or
row-shifted one all differ from the picture their pixel (0, 0) announces.
"""
from __future__ import annotations

import ctypes
import functools
from dataclasses import dataclass

import numpy as np

GL_TEXTURE_2D = 0x0DE1
GL_TEXTURE_BINDING_2D = 0x8069
GL_TEXTURE_INTERNAL_FORMAT = 0x1003
GL_RGBA8 = 0x8058
GL_SRGB8_ALPHA8 = 0x8C43
GL_RGBA16F = 0x881A
GL_RGBA32F = 0x8814


@dataclass(frozen=True)
class PixelFormat:
    name: str
    dtype: str          # moderngl's dtype
    gl_internal_format: int
    max_frame: int      # largest frame number the red channel holds exactly

    def texture(self, ctx, size):
        return ctx.texture(size, 4, dtype=self.dtype, internal_format=self.gl_internal_format)

    @property
    def numpy_dtype(self):
        return {"f1": np.uint8, "f2": np.float16, "f4": np.float32}[self.dtype]


FORMATS = {
    f.name: f for f in (
        PixelFormat("rgba8", "f1", GL_RGBA8, 0xFFFF),
        PixelFormat("srgb8_alpha8", "f1", GL_SRGB8_ALPHA8, 0xFFFF),
        PixelFormat("rgba16f", "f2", GL_RGBA16F, 2048),
        PixelFormat("rgba32f", "f4", GL_RGBA32F, 1 << 24),
    )
}


def pattern(fmt: PixelFormat, width: int, height: int, frame: int, seed: int = 0) -> np.ndarray:
    """The picture of one frame: shape (height, width, 4), row 0 first.

    For the 8-bit formats this is the picture the C++ example sender draws
    (with seed 0); see examples/cpp_sender/test_pattern.h.
    """
    if not 1 <= frame <= fmt.max_frame:
        raise ValueError(f"frame {frame} does not fit {fmt.name}")
    x, y = _coordinates(width, height)
    out = np.empty((height, width, 4), dtype=fmt.numpy_dtype)
    if fmt.dtype == "f1":
        # uint8 arithmetic wraps, which is the "& 0xff" of the C++ picture.
        position_b, position_a = _byte_positions(width, height, seed)
        out[..., 0] = frame & 0xFF
        out[..., 1] = (frame >> 8) & 0xFF
        np.add(position_b, np.uint8(frame & 0xFF), out=out[..., 2])
        np.add(position_a, np.uint8((13 * frame) & 0xFF), out=out[..., 3])
        return out
    # Floats: the frame number exactly in red; signs, fractions and values
    # that need every mantissa bit elsewhere, so that any conversion on the
    # way shows. Computed in float32, then rounded once to the format.
    mix = (x * 31 + y * 17 + seed * 101 + frame * 7) % 4096
    out[..., 0] = frame
    out[..., 1] = ((mix.astype(np.float32) - 2048.0) / 16.0).astype(fmt.numpy_dtype)
    out[..., 2] = ((((x ^ y) + seed) % 1000).astype(np.float32) / np.float32(3.0)
                   - np.float32(seed)).astype(fmt.numpy_dtype)
    out[..., 3] = (-np.float32(frame % 97) * np.float32(0.2)
                   - (y % 50).astype(np.float32) * np.float32(1.1)).astype(fmt.numpy_dtype)
    return out


# Senders stream large frames back to back and receivers check every one,
# so the parts of the picture that do not change with the frame are kept.
@functools.lru_cache(maxsize=4)
def _coordinates(width: int, height: int) -> tuple[np.ndarray, np.ndarray]:
    y, x = np.mgrid[0:height, 0:width].astype(np.uint32)
    return x, y


@functools.lru_cache(maxsize=4)
def _byte_positions(width: int, height: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    x, y = _coordinates(width, height)
    return ((3 * x + 5 * y + seed) & 0xFF).astype(np.uint8), (((x ^ (7 * y)) + 17 * seed) & 0xFF).astype(np.uint8)


def as_array(fmt: PixelFormat, data: bytes, width: int, height: int) -> np.ndarray:
    return np.frombuffer(data, dtype=fmt.numpy_dtype).reshape(height, width, 4)


def announced_frame(fmt: PixelFormat, pixels: np.ndarray) -> int:
    """The frame number pixel (0, 0) claims."""
    first = pixels[0, 0]
    if fmt.dtype == "f1":
        return int(first[0]) | int(first[1]) << 8
    value = float(first[0])
    return int(value) if value.is_integer() else -1


class FrameMismatch(AssertionError):
    pass


def check_frame(fmt: PixelFormat, pixels: np.ndarray, seed: int = 0) -> int:
    """Returns the frame number `pixels` holds; raises FrameMismatch unless
    every bit of every pixel is that frame's."""
    height, width = pixels.shape[:2]
    frame = announced_frame(fmt, pixels)
    if not 1 <= frame <= fmt.max_frame:
        raise FrameMismatch(f"pixel (0, 0) names no frame: {pixels[0, 0]!r}")
    expected = pattern(fmt, width, height, frame, seed)
    # Compare bits, not values: -0.0 == 0.0 would hide a change.
    got_bits = pixels.view(np.uint8).reshape(height, width, -1)
    expected_bits = expected.view(np.uint8).reshape(height, width, -1)
    wrong = np.any(got_bits != expected_bits, axis=2)
    if wrong.any():
        rows, cols = np.nonzero(wrong)
        y, x = int(rows[0]), int(cols[0])
        raise FrameMismatch(
            f"{int(wrong.sum())} of {width * height} pixels are not frame {frame} (seed {seed}) of "
            f"{fmt.name} {width}x{height}; first at x={x} y={y}: got {pixels[y, x]!r}, "
            f"expected {expected[y, x]!r}, that pixel names frame {announced_frame(fmt, pixels[y:, x:])}")
    return frame


# ---- raw OpenGL through the current context, for what moderngl cannot do --

class _Gl:
    """The few OpenGL entry points the tests need beyond moderngl: a texture
    name with no storage, and the internal format of a texture."""

    def __init__(self):
        egl = ctypes.CDLL("libEGL.so.1")
        egl.eglGetProcAddress.restype = ctypes.c_void_p
        egl.eglGetProcAddress.argtypes = [ctypes.c_char_p]

        def proc(name, *argtypes):
            address = egl.eglGetProcAddress(name.encode())
            if not address:
                raise OSError(f"no OpenGL entry point {name}")
            return ctypes.CFUNCTYPE(None, *argtypes)(address)

        u, i, pu, pi = ctypes.c_uint, ctypes.c_int, ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_int)
        self.create_textures = proc("glCreateTextures", u, i, pu)
        self.delete_textures = proc("glDeleteTextures", i, pu)
        self.bind_texture = proc("glBindTexture", u, u)
        self.get_integerv = proc("glGetIntegerv", u, pi)
        self.get_tex_level_parameteriv = proc("glGetTexLevelParameteriv", u, i, u, pi)


_gl = None


def gl() -> _Gl:
    global _gl
    if _gl is None:
        _gl = _Gl()
    return _gl


def texture_without_storage() -> int:
    """A 2D texture object that has no storage yet."""
    name = ctypes.c_uint(0)
    gl().create_textures(GL_TEXTURE_2D, 1, ctypes.byref(name))
    return name.value


def delete_texture(texture_id: int) -> None:
    name = ctypes.c_uint(texture_id)
    gl().delete_textures(1, ctypes.byref(name))


def texture_level0(texture_id: int) -> tuple[int, int, int]:
    """(width, height, internal format) of level 0; leaves the binding as it was."""
    GL_TEXTURE_WIDTH, GL_TEXTURE_HEIGHT = 0x1000, 0x1001
    g = gl()
    previous = ctypes.c_int(0)
    g.get_integerv(GL_TEXTURE_BINDING_2D, ctypes.byref(previous))
    g.bind_texture(GL_TEXTURE_2D, texture_id)
    values = []
    for pname in (GL_TEXTURE_WIDTH, GL_TEXTURE_HEIGHT, GL_TEXTURE_INTERNAL_FORMAT):
        value = ctypes.c_int(0)
        g.get_tex_level_parameteriv(GL_TEXTURE_2D, 0, pname, ctypes.byref(value))
        values.append(value.value)
    g.bind_texture(GL_TEXTURE_2D, previous.value)
    return tuple(values)


# Bindings and pixel-store settings that the library changes while it works
# and must give back: moderngl, like any application, relies on them.
_STATE_QUERIES = {
    "active texture": 0x84E0,
    "texture 2D binding": GL_TEXTURE_BINDING_2D,
    "pack alignment": 0x0D05,
    "unpack alignment": 0x0CF5,
    "unpack row length": 0x0CF2,
    "pack buffer binding": 0x88ED,
    "unpack buffer binding": 0x88EF,
    "read framebuffer binding": 0x8CAA,
    "draw framebuffer binding": 0x8CA6,
}


def gl_state() -> dict[str, int]:
    values = {}
    for what, pname in _STATE_QUERIES.items():
        value = ctypes.c_int(0)
        gl().get_integerv(pname, ctypes.byref(value))
        values[what] = value.value
    return values
