"""One process of the waiting measurement (bench.measure.waiting), started as
`python -m bench.measure.waiting_worker ROLE ...`; prints one JSON line when done.

    sender NAME WIDTH HEIGHT FPS SYNC_TIMEOUT_S
        Sends RGBA8 frames at FPS, on a fixed schedule, until stdin closes;
        then prints how long each send took.
    receiver NAME MODE SECONDS COPY FRAME_SYNC
        Follows NAME for SECONDS after its first frame and prints the frames
        it saw, its CPU time and the latency from each publish to the moment
        it noticed the frame: the wait's return, or the return of the look
        (frame_info) that found it. MODE: "wait" blocks in the library's wait,
        "spin" asks for the newest frame over and over, "poll" asks and
        sleeps 1 ms when nothing is new. COPY 1 copies each frame into an
        array (needed for frame sync, where a copy is what "taken" means);
        0 only notices frames, which is what the modes differ in.
        MODE "futex" follows a futex-sender instead, with no library.
    futex-sender NAME WIDTH HEIGHT FPS
        The reference for the wake latency (bench.reference.bare_futex): a frame block
        and a bare futex in place of the library. Prints "ready" once the
        block exists.
"""
from __future__ import annotations

import json
import sys
import threading
import time
from collections.abc import Callable

import numpy as np
import vemo

from bench.reference.bare_futex import BareFutexChannel

POLL_SLEEP_S = 0.001
SETUP_TIMEOUT_S = 20.0


def _until_stdin_closes() -> threading.Event:
    stop = threading.Event()

    def watch() -> None:
        sys.stdin.read()
        stop.set()

    threading.Thread(target=watch, daemon=True).start()
    return stop


def _paced(fps: float, publish: Callable[[], None]) -> list[float]:
    """Calls publish at fps until stdin closes; how long each call took, in ms."""
    stop = _until_stdin_closes()
    send_ms: list[float] = []
    interval = 1.0 / fps
    next_due = time.monotonic()
    while not stop.is_set():
        sent_at = time.monotonic()
        start = time.perf_counter_ns()
        publish()
        send_ms.append((time.perf_counter_ns() - start) / 1e6)
        # On schedule, but never sooner than half an interval after the
        # frame before. A sender held up (by the scheduler) that sent the
        # next frame at once would publish two frames one copy apart,
        # which no sender at FPS does, and receivers still waking for the
        # first would count the second as missed.
        next_due = max(next_due + interval, sent_at + interval / 2)
        pause = next_due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    return send_ms


def _test_image(width: int, height: int) -> np.ndarray:
    return np.random.default_rng(1).integers(0, 256, (height, width, 4), dtype=np.uint8)


def sender(name: str, width: int, height: int, fps: float, sync_timeout: float) -> None:
    image = _test_image(width, height)
    with vemo.ImageSender(name) as out:
        send_ms = _paced(fps, lambda: out.send(image, sync_timeout=sync_timeout))
    print(json.dumps({"sent": len(send_ms), "send_ms": send_ms}), flush=True)


def futex_sender(name: str, width: int, height: int, fps: float) -> None:
    image = _test_image(width, height)
    channel = BareFutexChannel(name, image.nbytes, create=True)
    print("ready", flush=True)  # the block exists: receivers may open it
    try:
        send_ms = _paced(fps, lambda: channel.publish(image))
    finally:
        channel.close()
    print(json.dumps({"sent": len(send_ms), "send_ms": send_ms}), flush=True)


def futex_receiver(name: str, seconds: float) -> None:
    channel = BareFutexChannel(name, 0, create=False)
    try:
        give_up = time.monotonic() + SETUP_TIMEOUT_S
        while channel.newest()[0] == 0:
            if time.monotonic() > give_up:
                print(json.dumps({"error": "no frame from the sender"}), flush=True)
                return
            channel.wait_after(0, 0.1)
        last, _ = channel.newest()
        seen: list[int] = []
        latency_us: list[float] = []
        cpu_start, end = time.process_time(), time.monotonic() + seconds
        while time.monotonic() < end:
            channel.wait_after(last, 0.1)
            woke = time.monotonic_ns()
            counter, published = channel.newest()
            if counter == last:
                continue
            latency_us.append((woke - published) / 1e3)
            seen.append(counter)
            last = counter
        cpu_s = time.process_time() - cpu_start
    finally:
        channel.close()
    print(json.dumps({"seen": seen, "latency_us": latency_us, "cpu_s": cpu_s, "seconds": seconds}), flush=True)


def receiver(name: str, mode: str, seconds: float, copy: bool, frame_sync: bool) -> None:
    if mode == "futex":
        futex_receiver(name, seconds)
        return
    handle = vemo.ImageReceiver(name, frame_sync=frame_sync)
    native = handle._native  # the library's calls themselves: what is measured is their cost
    assert native is not None
    out = None
    last = 0
    seen: list[int] = []
    latency_us: list[float] = []

    def newest() -> tuple[int, int] | None:
        info = native.frame_info()
        return None if info is None else (info[3], info[4])

    def take() -> None:
        nonlocal out
        image = handle.receive(out=out)
        if image is not None:
            out = image

    give_up = time.monotonic() + SETUP_TIMEOUT_S
    first = newest()
    while first is None:
        if time.monotonic() > give_up:
            print(json.dumps({"error": "no frame from the sender"}), flush=True)
            return
        time.sleep(0.01)
        first = newest()
    last = first[0]
    if copy:
        take()
    new_frame = vemo._waiting.NEW_FRAME
    cpu_start, end = time.process_time(), time.monotonic() + seconds
    while time.monotonic() < end:
        woke = 0
        if mode == "wait":
            outcome = native.wait_after(last, 100) if not copy else native.wait(100)
            # The wake is the wait's return; asking which frame it was (below)
            # is this program's bookkeeping, not part of the latency.
            woke = time.monotonic_ns()
            if outcome != new_frame:
                continue
        found = newest()
        if found is None or found[0] == last:
            if mode == "poll":
                time.sleep(POLL_SLEEP_S)
            continue
        # Spinning and polling notice a frame when the look that found it returns.
        noticed = woke or time.monotonic_ns()
        number, published = found
        if copy:
            take()
            number = handle.frame_number
        latency_us.append((noticed - published) / 1e3)
        seen.append(number)
        last = number
    cpu_s = time.process_time() - cpu_start
    handle.close()
    print(json.dumps({"seen": seen, "latency_us": latency_us, "cpu_s": cpu_s, "seconds": seconds}),
          flush=True)


if __name__ == "__main__":
    role, *args = sys.argv[1:]
    if role == "sender":
        sender(args[0], int(args[1]), int(args[2]), float(args[3]), float(args[4]))
    elif role == "futex-sender":
        futex_sender(args[0], int(args[1]), int(args[2]), float(args[3]))
    else:
        receiver(args[0], args[1], float(args[2]), args[3] == "1", args[4] == "1")
