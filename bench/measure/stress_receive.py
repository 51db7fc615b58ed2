"""Receiving under CPU pressure, to show what a receive that is overtaken
by the sender leaves behind:

    python -m bench.measure.stress_receive --config 1920x1080:rgba8 --seconds 20

A sender process sends stamped frames as fast as it can; this process
receives at lowered priority beside busy loops, so that it is often
descheduled in the middle of a copy. Counts receives that succeed, fail,
and - after each - whether the receiver's texture holds an intact frame.
A failed receive should leave the texture as it was, never torn.
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import time
from dataclasses import dataclass, field

from bench.measure.formats import parse_configs
from bench.measure.frame_stamp import TORN
from bench.measure.namespace import private_namespace

CHANNEL = "stress_receive"


def _send(config_text: str, stop) -> None:
    import _vemo_core

    from bench.measure.frame_stamp import FrameStamper
    from bench.measure.gl_context import create_context, make_texture

    (config,) = parse_configs(config_text)
    ctx = create_context()
    texture = make_texture(ctx, config)
    stamper = FrameStamper(texture, config)
    sender = _vemo_core.SenderWrapper(CHANNEL, config.width, config.height)
    frame = 1
    while not stop.is_set():
        stamper.stamp(frame)
        sender.send_texture(texture.glo)
        frame += 1
    sender.release()


def _spin(stop) -> None:
    while not stop.is_set():
        pass


@dataclass
class ReceiveCounts:
    received: int = 0
    torn_received: int = 0
    failed: int = 0
    torn_after_failure: int = 0
    errors: list[str] = field(default_factory=list)


def _receive(config_text: str, seconds: float) -> ReceiveCounts:
    import _vemo_core

    from bench.measure.frame_stamp import StampReader
    from bench.measure.gl_context import create_context, make_texture

    (config,) = parse_configs(config_text)
    ctx = create_context()
    texture = make_texture(ctx, config, filled=False)
    reader = StampReader(ctx, texture, config)
    receiver = _vemo_core.ReceiverWrapper(CHANNEL)
    counts = ReceiveCounts()
    errors: set[str] = set()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            receiver.receive_texture(texture.glo)
        except Exception as error:  # what a failed receive raises is the module's business
            counts.failed += 1
            errors.add(f"{type(error).__name__}: {error}")
            counts.torn_after_failure += reader.frame_number() == TORN
            continue
        counts.received += 1
        counts.torn_received += reader.frame_number() == TORN
    counts.errors = sorted(errors)
    return counts


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.measure.stress_receive")
    parser.add_argument("--config", default="1920x1080:rgba8", help="WxH:FORMAT")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--busy-loops", type=int, default=2, help="processes spinning beside the receiver")
    parser.add_argument("--nice", type=int, default=10, help="how much to lower the receiver's priority")
    arguments = parser.parse_args()
    parse_configs(arguments.config)  # refuse a bad one before starting anything

    with private_namespace():
        spawn = multiprocessing.get_context("spawn")
        stop = spawn.Event()
        helpers = [spawn.Process(target=_send, args=(arguments.config, stop), daemon=True)]
        helpers += [spawn.Process(target=_spin, args=(stop,), daemon=True)
                    for _ in range(arguments.busy_loops)]
        for helper in helpers:
            helper.start()
        try:
            time.sleep(3.0)  # the sender is up and publishing
            os.nice(arguments.nice)
            counts = _receive(arguments.config, arguments.seconds)
        finally:
            stop.set()
            for helper in helpers:
                helper.join(10)
    print(f"{arguments.config}: {counts.received} received ({counts.torn_received} torn), "
          f"{counts.failed} failed, {counts.torn_after_failure} of them left the texture torn")
    for error in counts.errors:
        print(f"  {error}")


if __name__ == "__main__":
    main()
