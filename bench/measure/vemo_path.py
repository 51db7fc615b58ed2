"""Sharing frames through the module under test, `_vemo_core`."""
from __future__ import annotations

import moderngl

from bench.measure.formats import FrameConfig


class VemoSendingSide:
    def __init__(self, channel: str, config: FrameConfig):
        import _vemo_core

        self._sender = _vemo_core.SenderWrapper(channel, config.width, config.height)
        self.last_error: str | None = None

    def send(self, texture: moderngl.Texture) -> bool:
        try:
            sent = self._sender.send_texture(texture.glo)
        except Exception as error:  # the module's own error types are not ours to know
            self.last_error = f"send_texture raised {type(error).__name__}: {error}"
            return False
        if sent is not True:
            self.last_error = f"send_texture returned {sent!r}"
            return False
        return True

    def reported_ms(self) -> float | None:
        return float(self._sender.get_last_send_time_ms())

    def close(self) -> None:
        self._sender.release()


class VemoReceivingSide:
    def __init__(self, channel: str, config: FrameConfig):
        import _vemo_core

        self._receiver = _vemo_core.ReceiverWrapper(channel)
        self._size = (config.width, config.height)
        self.last_error: str | None = None

    def poll(self) -> bool:
        return bool(self._receiver.is_updated())

    def receive(self, texture: moderngl.Texture) -> bool:
        try:
            size = self._receiver.receive_texture(texture.glo)
        except Exception as error:
            self.last_error = f"receive_texture raised {type(error).__name__}: {error}"
            return False
        if tuple(size) != self._size:
            self.last_error = f"receive_texture returned {size!r}, expected {self._size}"
            return False
        return True

    def reported_ms(self) -> float | None:
        return float(self._receiver.get_last_receive_time_ms())

    def close(self) -> None:
        # A receiver has no release(): dropping it lets go of the sender.
        del self._receiver
