"""The two ways of sharing a frame that the benchmark compares."""
from __future__ import annotations

from bench.formats import FrameConfig

PATHS = ("vemo", "usual")


def sending_side(path: str, channel: str, config: FrameConfig):
    if path == "vemo":
        from bench.vemo_path import VemoSendingSide
        return VemoSendingSide(channel, config)
    from bench.usual_way import UsualSendingSide
    return UsualSendingSide(channel, config)


def receiving_side(path: str, channel: str, config: FrameConfig):
    if path == "vemo":
        from bench.vemo_path import VemoReceivingSide
        return VemoReceivingSide(channel, config)
    from bench.usual_way import UsualReceivingSide
    return UsualReceivingSide(channel, config)
