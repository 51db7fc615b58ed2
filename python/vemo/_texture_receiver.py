"""TextureReceiver: a sender's frames into OpenGL textures, with waiting."""
from __future__ import annotations

import threading
from types import TracebackType

from vemo import _checks, _native, _waiting


class TextureReceiver:
    """Receives the frames of one sender (or, without a name, of the active
    sender) into OpenGL textures of the context current on the calling
    thread, and waits for them without polling.

    The receiving calls are those of _vemo_core's ReceiverWrapper
    (receive_texture, is_updated, width, height); wait() blocks until there
    is a frame newer than the last one received:

        receiver = vemo.TextureReceiver("camera")
        while receiver.wait(timeout=1.0):
            receiver.receive_texture(texture.glo)

    With frame_sync=True the sender waits, before each frame (up to its own
    short bound), until this receiver has received the previous one.
    """

    def __init__(self, name: str = "", *, frame_sync: bool = False) -> None:
        _checks.receiver_name(name)
        _checks.flag(frame_sync, "frame_sync")
        self._name = name
        self._native: _native.TextureReceiver | None = _native.TextureReceiver(name)
        if frame_sync:
            self._native.set_frame_sync(True)
        self._frame_sync = frame_sync
        self._lock = threading.Lock()
        self.width = 0
        self.height = 0

    @property
    def name(self) -> str:
        return self._name

    @property
    def frame_sync(self) -> bool:
        return self._frame_sync

    @property
    def in_frame_sync(self) -> bool:
        """Whether the sender waits for this receiver now, as of the last
        receive or wait: False with frame_sync off, before the first frame,
        and when the sender already waits for the 32 receivers it can (this
        one then runs unsynced and may miss frames, until a place comes free
        and its next receive takes it)."""
        return self._open_native().in_frame_sync()

    @property
    def closed(self) -> bool:
        return self._native is None

    @property
    def sender_name(self) -> str | None:
        """The connected sender's name as of the last receive; None before."""
        return self._open_native().sender_name()

    def receive_texture(self, texture_id: int) -> tuple[int, int] | None:
        """Uploads the newest frame into level 0 of the GL_TEXTURE_2D texture
        `texture_id` (a texture without storage is given the frame's size and
        format). Returns the frame's (width, height), or None when there is
        no sender or no frame, or the texture cannot take it. A texture of
        another size receives nothing: the size is returned, is_updated()
        stays true, and the caller makes a texture of that size."""
        _checks.texture_id(texture_id)
        with self._lock:
            size = self._open_native().receive_texture(texture_id)
        if size is not None:
            self.width, self.height = size
        return size

    def is_updated(self) -> bool:
        """Whether the sender has a frame newer than the last one received."""
        return self._open_native().is_updated()

    def wait(self, timeout: float | None = None) -> bool:
        """Blocks until the sender has a frame newer than the last one
        received (True), using no CPU and releasing the GIL; False when
        `timeout` seconds pass (None: no end), the sender goes away or
        cancel() is called. Ctrl-C raises KeyboardInterrupt. Needs no
        OpenGL context."""
        seconds = _waiting.checked_timeout(timeout)
        return _waiting.wait(self._open_native().wait, seconds) == _waiting.NEW_FRAME

    def cancel(self) -> None:
        """Ends a wait() in another thread (it returns False); when none
        waits, the next one returns False at once."""
        native = self._native
        if native is not None:
            native.cancel_wait()

    def close(self) -> None:
        """Disconnect; safe to call again."""
        native, self._native = self._native, None
        if native is not None:
            native.close()

    def _open_native(self) -> _native.TextureReceiver:
        native = self._native
        if native is None:
            raise ValueError("the receiver is closed")
        return native

    def __enter__(self) -> TextureReceiver:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        native = getattr(self, "_native", None)
        if native is not None:
            native.close()

    def __repr__(self) -> str:
        return f"TextureReceiver({self._name!r}{', closed' if self.closed else ''})"
