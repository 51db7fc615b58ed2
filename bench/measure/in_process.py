"""Per-call cost of sending and receiving, both sides in this process: wall
time around each call, and the figures the module reports itself."""
from __future__ import annotations

import time
import uuid

import moderngl

from bench.measure.formats import FrameConfig
from bench.measure.frame_stamp import FrameStamper, StampReader
from bench.measure.gl_context import make_texture
from bench.measure.paths import receiving_side, sending_side
from bench.reference.memcpy_ref import FrameCopy, SharedSlotCopy
from bench.report.results import CallFigures, Summary
from bench.report.stats import summarize


def measure_calls(ctx: moderngl.Context, path: str, config: FrameConfig,
                  frames: int, warmup: int) -> CallFigures:
    source = make_texture(ctx, config)
    target = make_texture(ctx, config, filled=False)
    stamper = FrameStamper(source, config)
    reader = StampReader(ctx, target, config)
    channel = f"bench_calls_{uuid.uuid4().hex[:12]}"
    send_ms, receive_ms, send_reported, receive_reported = [], [], [], []
    memcpy_ms, shm_memcpy_ms = [], []
    # The limit, measured beside every call rather than once before them,
    # so that what other processes do to this machine weighs on both alike.
    frame_copy, slot_copy = FrameCopy(config.frame_bytes), SharedSlotCopy(config.frame_bytes)
    wrong_frames = 0
    error = None
    sender = receiver = None
    try:
        sender = sending_side(path, channel, config)
        for frame in range(1, warmup + frames + 1):
            stamper.stamp(frame)
            ctx.finish()  # the stamp's upload is not part of the send

            start = time.perf_counter_ns()
            sent = sender.send(source)
            sent_ns = time.perf_counter_ns() - start
            if not sent:
                error = sender.last_error or "send failed"
                break
            if receiver is None:
                receiver = receiving_side(path, channel, config)

            start = time.perf_counter_ns()
            received = receiver.receive(target)
            received_ns = time.perf_counter_ns() - start
            if not received:
                error = receiver.last_error or "receive failed"
                break
            if reader.frame_number() != frame:
                wrong_frames += 1
            copy_ms, slot_copy_ms = frame_copy.timed_ms(), slot_copy.timed_ms()
            if frame > warmup:
                memcpy_ms.append(copy_ms)
                shm_memcpy_ms.append(slot_copy_ms)
                send_ms.append(sent_ns / 1e6)
                receive_ms.append(received_ns / 1e6)
                send_reported.append(sender.reported_ms())
                receive_reported.append(receiver.reported_ms())
    except Exception as failure:  # report it in the table, measure the rest
        error = f"{type(failure).__name__}: {failure}"
    finally:
        for side in (receiver, sender):
            if side is not None:
                try:
                    side.close()
                except Exception as failure:
                    error = error or f"close: {type(failure).__name__}: {failure}"
        slot_copy.close()
        reader.release()
        source.release()
        target.release()

    return CallFigures(
        memcpy_ms=summarize(memcpy_ms),
        shm_memcpy_ms=summarize(shm_memcpy_ms),
        send_ms=summarize(send_ms),
        receive_ms=summarize(receive_ms),
        send_reported_ms=_summarize_reported(send_reported),
        receive_reported_ms=_summarize_reported(receive_reported),
        wrong_frames=wrong_frames,
        error=error,
    )


def _summarize_reported(values: list[float | None]) -> Summary | None:
    return summarize([v for v in values if v is not None])
