"""The two ways of sharing a frame that the benchmark compares, behind one
interface per side."""
from __future__ import annotations

from typing import Protocol

import moderngl

from bench.measure.formats import FrameConfig

PATHS = ("vemo", "usual")


class SendingSide(Protocol):
    last_error: str | None

    def send(self, texture: moderngl.Texture) -> bool: ...
    def reported_ms(self) -> float | None: ...
    def close(self) -> None: ...


class ReceivingSide(Protocol):
    last_error: str | None

    def poll(self) -> bool: ...
    def receive(self, texture: moderngl.Texture) -> bool: ...
    def reported_ms(self) -> float | None: ...
    def close(self) -> None: ...


def sending_side(path: str, channel: str, config: FrameConfig) -> SendingSide:
    if path == "vemo":
        from bench.measure.vemo_path import VemoSendingSide
        return VemoSendingSide(channel, config)
    from bench.reference.usual_way import UsualSendingSide
    return UsualSendingSide(channel, config)


def receiving_side(path: str, channel: str, config: FrameConfig) -> ReceivingSide:
    if path == "vemo":
        from bench.measure.vemo_path import VemoReceivingSide
        return VemoReceivingSide(channel, config)
    from bench.reference.usual_way import UsualReceivingSide
    return UsualReceivingSide(channel, config)
