"""TextureSender: publishes OpenGL textures under a sender name."""
from __future__ import annotations

from types import TracebackType

from vemo import _checks, _native, _waiting

DEFAULT_SYNC_TIMEOUT = _waiting.DEFAULT_SYNC_TIMEOUT


class TextureSender:
    """Publishes textures of the OpenGL context current on the calling
    thread, one frame per send_texture(), to texture and image receivers
    alike:

        with vemo.TextureSender("render") as sender:
            sender.send_texture(texture.glo, *texture.size)

    A refused send raises RuntimeError with the library's reason (the name
    held by another process, a texture of another size, no current
    context, ...), publishes nothing and leaves the previous frame as it
    was. Closed by close(), at the end of a with block, or when collected.
    """

    def __init__(self, name: str) -> None:
        self._name = _checks.sender_name(name)
        self._native: _native.TextureSender | None = _native.TextureSender(name)

    @property
    def name(self) -> str:
        return self._name

    @property
    def closed(self) -> bool:
        return self._native is None

    @property
    def frame_sync_receivers(self) -> int:
        """How many receivers asked this sender to wait for them (frame
        sync) and still run; 0 before the first frame."""
        return self._open_native().frame_sync_receivers()

    def send_texture(self, texture_id: int, width: int, height: int, *, invert: bool = False,
                     sync_timeout: float = DEFAULT_SYNC_TIMEOUT) -> None:
        """Publish level 0 of the GL_TEXTURE_2D texture `texture_id`, which
        must be exactly width x height, as the next frame; invert=True
        publishes it upside down. A new size or format republishes the
        sender, and receivers follow.

        With frame-sync receivers, the send first waits until each has
        received the previous frame, at most `sync_timeout` seconds.
        """
        _checks.texture_id(texture_id)
        width, height = _checks.size(width, height)
        _checks.flag(invert, "invert")
        sync_ms = _waiting.sync_timeout_ms(sync_timeout)
        self._open_native().send_texture(texture_id, width, height, invert, sync_ms)

    def close(self) -> None:
        """Withdraw the sender; safe to call again."""
        native, self._native = self._native, None
        if native is not None:
            native.close()

    def _open_native(self) -> _native.TextureSender:
        native = self._native
        if native is None:
            raise ValueError(f"the sender {self._name!r} is closed")
        return native

    def __enter__(self) -> TextureSender:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        native = getattr(self, "_native", None)
        if native is not None:
            native.close()

    def __repr__(self) -> str:
        return f"TextureSender({self._name!r}{', closed' if self.closed else ''})"
