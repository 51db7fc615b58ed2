"""numpy to numpy between two processes: vemo's ImageSender and
ImageReceiver against the usual Python way, one multiprocessing.shared_memory
block guarded by a multiprocessing.Lock, and the same block without the lock.

The sender sends as fast as it can, the receiver takes every new frame it
finds into an array of its own, for a fixed time. Every row of a frame
carries the frame's number; a delivered frame whose rows disagree is torn,
which only the way without a lock can deliver.
"""
from __future__ import annotations

import multiprocessing
import time
import uuid
from dataclasses import dataclass

import numpy as np

from bench.measure.images import picture, stamp, stamps
from bench.report.results import ImageStreamFigures

IMAGE_PATHS = ("vemo", "shared memory + lock", "shared memory, no lock")
# The usual way's block: a frame counter, then the frame.
_HEADER = 8
_START_TIMEOUT_S = 60.0


@dataclass
class _Job:
    path: str
    channel: str
    width: int
    height: int
    seconds: float
    poll_s: float


def _send(job: _Job, lock, ready, go, stop, results) -> None:
    frame = picture(job.width, job.height)
    sent = 0
    try:
        if job.path == "vemo":
            import vemo

            sender = vemo.ImageSender(job.channel)
            stamp(frame, 0)
            sender.send(frame)  # the receiver finds the sender
            ready.set()
            go.wait(_START_TIMEOUT_S)
            while not stop.is_set():
                sent += 1
                stamp(frame, sent)
                sender.send(frame)
            sender.close()
        else:
            from multiprocessing import shared_memory

            block = shared_memory.SharedMemory(name=job.channel)
            counter = np.ndarray(1, np.uint64, buffer=block.buf)
            pixels = np.ndarray(frame.shape, np.uint8, buffer=block.buf, offset=_HEADER)
            ready.set()
            go.wait(_START_TIMEOUT_S)
            while not stop.is_set():
                sent += 1
                stamp(frame, sent)
                if lock is not None:
                    with lock:
                        pixels[...] = frame
                        counter[0] = sent
                else:
                    pixels[...] = frame
                    counter[0] = sent
            del counter, pixels
            block.close()
        results.put(("sender", sent, None))
    except Exception as error:
        results.put(("sender", sent, f"{type(error).__name__}: {error}"))
        ready.set()


def _receive(job: _Job, lock, ready, go, stop, results) -> None:
    out = np.zeros((job.height, job.width, 4), np.uint8)
    delivered = torn = 0
    try:
        if job.path == "vemo":
            import vemo

            receiver = vemo.ImageReceiver(job.channel)

            def take() -> bool:
                return receiver.receive(out=out) is not None
        else:
            from multiprocessing import shared_memory

            block = shared_memory.SharedMemory(name=job.channel)
            counter = np.ndarray(1, np.uint64, buffer=block.buf)
            pixels = np.ndarray(out.shape, np.uint8, buffer=block.buf, offset=_HEADER)
            last = [0]

            def take() -> bool:
                if int(counter[0]) == last[0]:
                    return False
                if lock is not None:
                    with lock:
                        last[0] = int(counter[0])
                        out[...] = pixels
                else:
                    last[0] = int(counter[0])
                    out[...] = pixels
                return True
        ready.set()
        go.wait(_START_TIMEOUT_S)
        deadline = time.monotonic() + job.seconds
        while time.monotonic() < deadline:
            if not take():
                time.sleep(job.poll_s)
                continue
            delivered += 1
            lowest, highest = stamps(out)
            torn += lowest != highest
        stop.set()
        if job.path != "vemo":
            del counter, pixels, take
            block.close()
        results.put(("receiver", (delivered, torn), None))
    except Exception as error:
        stop.set()
        results.put(("receiver", (delivered, torn), f"{type(error).__name__}: {error}"))
        ready.set()


def stream(path: str, width: int, height: int, seconds: float, poll_s: float) -> ImageStreamFigures:
    """One run of one path; the figures of both processes."""
    context = multiprocessing.get_context("spawn")  # nothing of this process's state goes along
    channel = f"bench_images_{uuid.uuid4().hex[:12]}"
    block = None
    if path != "vemo":
        from multiprocessing import shared_memory

        block = shared_memory.SharedMemory(name=channel, create=True, size=_HEADER + width * height * 4)
    lock = context.Lock() if path == "shared memory + lock" else None
    job = _Job(path, channel, width, height, seconds, poll_s)
    sender_ready, receiver_ready, go, stop = (context.Event() for _ in range(4))
    results = context.Queue()
    sender = context.Process(target=_send, args=(job, lock, sender_ready, go, stop, results))
    receiver = context.Process(target=_receive, args=(job, lock, receiver_ready, go, stop, results))
    errors = []
    reports = {}
    try:
        sender.start()
        if not sender_ready.wait(_START_TIMEOUT_S):
            errors.append("the sender did not start")
        receiver.start()
        if not receiver_ready.wait(_START_TIMEOUT_S):
            errors.append("the receiver did not start")
        go.set()
        for _ in range(2):
            side, figures, error = results.get(timeout=seconds + _START_TIMEOUT_S)
            reports[side] = figures
            if error:
                errors.append(f"{side}: {error}")
    except Exception as failure:
        errors.append(f"{type(failure).__name__}: {failure}")
    finally:
        stop.set()
        go.set()
        for process in (sender, receiver):
            if process.pid is not None:
                process.join(10)
                if process.is_alive():
                    process.kill()
                    process.join()
        if block is not None:
            block.close()
            block.unlink()
    sent = reports.get("sender")
    delivered, torn = reports.get("receiver", (None, None))
    return ImageStreamFigures(
        seconds=seconds,
        frames_sent=sent,
        frames_delivered=delivered,
        torn_frames=torn,
        delivered_fps=None if delivered is None else delivered / seconds,
        error="; ".join(errors) or None,
    )


def combined(runs: list[ImageStreamFigures]) -> ImageStreamFigures:
    """Several runs of one path as one: totals over the total time."""
    seconds = sum(r.seconds for r in runs)
    errors = [r.error for r in runs if r.error]

    def total(values: list[int | None]) -> int | None:
        return None if any(v is None for v in values) else sum(v for v in values if v is not None)

    delivered = total([r.frames_delivered for r in runs])
    return ImageStreamFigures(
        seconds=seconds,
        frames_sent=total([r.frames_sent for r in runs]),
        frames_delivered=delivered,
        torn_frames=total([r.torn_frames for r in runs]),
        delivered_fps=None if delivered is None or not seconds else delivered / seconds,
        error="; ".join(errors) or None,
    )
