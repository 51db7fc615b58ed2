"""A steady loop of one call, for a profiler to watch:

    perf record -g -- python -m bench.measure.profile_calls --config 3840x2160:rgba8 --side send

Sends (or receives) frames of one configuration through the module, both
sides in this process, and does nothing else between the calls."""
from __future__ import annotations

import argparse
import time
import uuid

from bench.measure.formats import parse_configs
from bench.measure.gl_context import create_context, make_texture
from bench.measure.namespace import private_namespace
from bench.reference.memcpy_ref import FrameCopy


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.measure.profile_calls")
    parser.add_argument("--config", default="3840x2160:rgba8", help="WxH:FORMAT")
    parser.add_argument("--side", choices=("send", "receive"), default="send")
    parser.add_argument("--frames", type=int, default=200)
    arguments = parser.parse_args()
    (config,) = parse_configs(arguments.config)
    with private_namespace():
        _loop(arguments, config)


def _loop(arguments: argparse.Namespace, config) -> None:
    import _vemo_core

    ctx = create_context()
    source, target = make_texture(ctx, config), make_texture(ctx, config, filled=False)
    channel = f"profile_{uuid.uuid4().hex[:12]}"
    sender = _vemo_core.SenderWrapper(channel, config.width, config.height)
    sender.send_texture(source.glo)
    receiver = _vemo_core.ReceiverWrapper(channel)
    receiver.receive_texture(target.glo)
    frame_copy = FrameCopy(config.frame_bytes)
    call = (lambda: sender.send_texture(source.glo)) if arguments.side == "send" \
        else (lambda: receiver.receive_texture(target.glo))
    calls_ns = copies_ms = 0.0
    for _ in range(arguments.frames):
        start = time.perf_counter_ns()
        call()
        calls_ns += time.perf_counter_ns() - start
        copies_ms += frame_copy.timed_ms()
    print(f"{arguments.side} {config.label}: {calls_ns / 1e6 / arguments.frames:.3f} ms per call, "
          f"memcpy beside it {copies_ms / arguments.frames:.3f} ms")
    sender.release()


if __name__ == "__main__":
    main()
