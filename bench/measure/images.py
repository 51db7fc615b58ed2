"""Memory images through the package vemo, both sides in this process: the
cost of ImageSender.send (RGBA and OpenCV's BGR), of publishing a frame()
block, and of ImageReceiver.receive into the caller's array, each against a
warm memcpy of the frame's bytes timed beside it (and against the same copy
rotating over three shared-memory slots, as the sender's writes do)."""
from __future__ import annotations

import time
import uuid

import numpy as np

from bench.reference.memcpy_ref import FrameCopy, SharedSlotCopy
from bench.report.results import ImageCallFigures
from bench.report.stats import summarize

# The frame number, in the first 8 bytes of every row: a frame whose rows
# disagree was read while it was being written (copies run row after row,
# so a mix of two frames always shows in some row's stamp).
STAMP_BYTES = 8


def picture(width: int, height: int, channels: int = 4, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).integers(0, 256, (height, width, channels), dtype=np.uint8)


def _row_heads(image: np.ndarray) -> np.ndarray:
    return image.reshape(image.shape[0], -1)[:, :STAMP_BYTES]


def stamp(image: np.ndarray, number: int) -> None:
    _row_heads(image)[...] = np.frombuffer(np.uint64(number).tobytes(), np.uint8)


def stamps(image: np.ndarray) -> tuple[int, int]:
    """The lowest and the highest frame number the rows carry."""
    numbers = np.ascontiguousarray(_row_heads(image)).view(np.uint64)
    return int(np.min(numbers)), int(np.max(numbers))


def _timed_ms(call) -> float:
    start = time.perf_counter_ns()
    call()
    return (time.perf_counter_ns() - start) / 1e6


def measure_image_calls(width: int, height: int, frames: int, warmup: int) -> ImageCallFigures:
    import vemo

    name = f"bench_images_{uuid.uuid4().hex[:12]}"
    rgba, bgr = picture(width, height), picture(width, height, 3, seed=1)
    out = np.zeros((height, width, 4), np.uint8)
    frame_copy, slot_copy = FrameCopy(width * height * 4), SharedSlotCopy(width * height * 4)
    samples: dict[str, list[float]] = {k: [] for k in ("memcpy", "shm", "send", "bgr", "frame", "receive")}
    wrong_frames = 0
    error = None
    try:
        with vemo.ImageSender(name) as sender, vemo.ImageReceiver(name) as receiver:
            def publish_slot() -> None:
                with sender.frame(width, height) as slot:
                    slot[0, 0, 0] = 1  # what a caller's rendering costs is its own

            for number in range(1, warmup + frames + 1):
                stamp(rgba, number)
                figures = {"send": _timed_ms(lambda: sender.send(rgba))}
                received = None

                def receive() -> None:
                    nonlocal received
                    received = receiver.receive(out=out)

                figures["receive"] = _timed_ms(receive)
                if received is None or stamps(out) != (number, number):
                    wrong_frames += 1
                figures["memcpy"] = frame_copy.timed_ms()
                figures["shm"] = slot_copy.timed_ms()
                figures["bgr"] = _timed_ms(lambda: sender.send(bgr, channel_order="bgr"))
                figures["frame"] = _timed_ms(publish_slot)
                if number > warmup:
                    for key, value in figures.items():
                        samples[key].append(value)
    except Exception as failure:  # shown in the table; the rest of the run goes on
        error = f"{type(failure).__name__}: {failure}"
    finally:
        slot_copy.close()
    return ImageCallFigures(
        memcpy_ms=summarize(samples["memcpy"]),
        shm_memcpy_ms=summarize(samples["shm"]),
        send_ms=summarize(samples["send"]),
        bgr_send_ms=summarize(samples["bgr"]),
        frame_publish_ms=summarize(samples["frame"]),
        receive_ms=summarize(samples["receive"]),
        wrong_frames=wrong_frames,
        error=error,
    )
