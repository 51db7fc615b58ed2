"""The way a Python user shares a texture without vemo, written as one would:
PyOpenGL's glGetTexImage into a numpy array, copied into a
`multiprocessing.shared_memory` block behind a frame counter, and
glTexSubImage2D from that block into the receiver's texture. There is no
locking, as in most such code, so a receiver can upload a half-written frame;
the benchmark counts those."""
from __future__ import annotations

import os

# The benchmark's contexts are EGL ones; PyOpenGL must look its functions up
# there, whatever platform the desktop session would suggest.
os.environ["PYOPENGL_PLATFORM"] = "egl"

from multiprocessing import shared_memory  # noqa: E402

import moderngl  # noqa: E402
import numpy as np  # noqa: E402
from OpenGL import GL  # noqa: E402

from bench.measure.formats import FrameConfig  # noqa: E402

HEADER_BYTES = 64  # the frame counter, then padding to a cache line

def _attach(name: str) -> shared_memory.SharedMemory:
    # The sender owns the block: the receiver must not unlink it when its
    # interpreter exits. Python 3.13 can say so. Python 3.11 registers every
    # attached block with the resource tracker; the benchmark's processes
    # all share their parent's tracker, where the sender's unlink clears it.
    try:
        return shared_memory.SharedMemory(name=name, track=False)  # type: ignore[call-arg,unused-ignore]
    except TypeError:
        return shared_memory.SharedMemory(name=name)


class UsualSendingSide:
    def __init__(self, channel: str, config: FrameConfig):
        self._config = config
        self._block = shared_memory.SharedMemory(name=channel, create=True,
                                                 size=HEADER_BYTES + config.frame_bytes)
        self._counter = np.ndarray((1,), dtype=np.int64, buffer=self._block.buf)
        self._pixels = np.ndarray((config.height, config.width, 4), dtype=config.fmt.numpy_dtype,
                                  buffer=self._block.buf, offset=HEADER_BYTES)
        self.last_error: str | None = None

    def send(self, texture: moderngl.Texture) -> bool:
        GL.glBindTexture(GL.GL_TEXTURE_2D, texture.glo)
        pixels = GL.glGetTexImage(GL.GL_TEXTURE_2D, 0, GL.GL_RGBA, self._config.fmt.gl_type)
        if isinstance(pixels, bytes):  # what PyOpenGL gives for GL_UNSIGNED_BYTE
            pixels = np.frombuffer(pixels, dtype=np.uint8)
        self._pixels.reshape(-1)[:] = pixels.reshape(-1)
        self._counter[0] += 1
        return True

    def reported_ms(self) -> float | None:
        return None

    def close(self) -> None:
        del self._counter, self._pixels
        self._block.close()
        self._block.unlink()


class UsualReceivingSide:
    def __init__(self, channel: str, config: FrameConfig):
        self._config = config
        self._block = _attach(channel)
        self._counter = np.ndarray((1,), dtype=np.int64, buffer=self._block.buf)
        self._pixels = np.ndarray((config.height, config.width, 4), dtype=config.fmt.numpy_dtype,
                                  buffer=self._block.buf, offset=HEADER_BYTES)
        self._last_seen = 0
        self.last_error: str | None = None

    def poll(self) -> bool:
        return int(self._counter[0]) != self._last_seen

    def receive(self, texture: moderngl.Texture) -> bool:
        self._last_seen = int(self._counter[0])
        GL.glBindTexture(GL.GL_TEXTURE_2D, texture.glo)
        GL.glTexSubImage2D(GL.GL_TEXTURE_2D, 0, 0, 0, self._config.width, self._config.height,
                           GL.GL_RGBA, self._config.fmt.gl_type, self._pixels)
        return True

    def reported_ms(self) -> float | None:
        return None

    def close(self) -> None:
        del self._counter, self._pixels
        self._block.close()
