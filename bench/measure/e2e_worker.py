"""One side of an end-to-end run, in a process of its own with its own
OpenGL context. The parent drives it over a pipe: setup, run, teardown.

Per-frame records go into arrays filled before the run starts, so that the
bookkeeping itself neither allocates nor grows the resident set while the
memory of the process is being watched.
"""
from __future__ import annotations

import time
from dataclasses import dataclass

import numpy as np

from bench.measure.formats import FrameConfig
from bench.measure.frame_stamp import TORN, FrameStamper, StampReader
from bench.measure.gl_context import create_context, make_texture
from bench.measure.paths import ReceivingSide, SendingSide, receiving_side, sending_side
from bench.measure.rss import rss_bytes

WARMUP_FRAMES = 5
SETUP_TIMEOUT_S = 10.0
# After the sender's last frame, how long the receiver keeps polling for it.
CATCH_UP_S = 2.0


@dataclass(frozen=True)
class SentRun:
    """The sender's records of one run, frame numbers first_frame onwards."""
    first_frame: int
    sent: int
    end_ns: np.ndarray       # CLOCK_MONOTONIC at the end of each send
    wall_ms: np.ndarray
    reported_ms: np.ndarray  # NaN where the path reports nothing
    cpu_s: float
    wall_s: float
    rss: np.ndarray          # one sample every rss_every frames
    rss_every: int


@dataclass(frozen=True)
class ReceivedRun:
    """The receiver's records of one run, one entry per delivered frame."""
    delivered: int
    frame_numbers: np.ndarray  # as read from the pixels; TORN for a torn frame
    end_ns: np.ndarray
    wall_ms: np.ndarray
    reported_ms: np.ndarray
    failures: int
    polls: int
    torn_after_failure: int
    last_error: str | None
    cpu_s: float
    wall_s: float
    rss: np.ndarray
    rss_every: int


@dataclass(frozen=True)
class Reply:
    """A worker's answer to one command: its value, or what went wrong."""
    value: SentRun | ReceivedRun | None = None
    error: str | None = None


def _records(capacity: int, dtype) -> np.ndarray:
    return np.full(capacity, -1, dtype=dtype)  # written now: every page resident


class SenderRole:
    def __init__(self, ctx, shared):
        self._ctx = ctx
        self._shared = shared
        self._side: SendingSide | None = None

    def setup(self, path: str, channel: str, config: FrameConfig) -> None:
        self._config = config
        self._texture = make_texture(self._ctx, config)
        self._stamper = FrameStamper(self._texture, config)
        self._side = sending_side(path, channel, config)
        for frame in range(1, WARMUP_FRAMES + 1):
            self._send(frame)

    def _ready(self) -> SendingSide:
        if self._side is None:
            raise RuntimeError("no setup before this command")
        return self._side

    def _send(self, frame: int) -> None:
        self._stamper.stamp(frame)
        side = self._ready()
        if not side.send(self._texture):
            raise RuntimeError(side.last_error or "send failed")

    def run(self, duration_s: float, max_frames: int, rss_every: int) -> SentRun:
        end_ns = np.full(max_frames, -1, dtype=np.int64)
        wall_ms = np.full(max_frames, np.nan)
        reported_ms = np.full(max_frames, np.nan)
        rss = _records(max_frames // rss_every + 2 if rss_every else 1, np.int64)
        rss_samples = 0
        first = WARMUP_FRAMES + 1
        side = self._ready()
        deadline = time.monotonic() + duration_s
        cpu_start, wall_start = time.process_time(), time.perf_counter()
        sent = 0
        while sent < max_frames and time.monotonic() < deadline:
            self._stamper.stamp(first + sent)
            start = time.perf_counter_ns()
            if not side.send(self._texture):
                raise RuntimeError(side.last_error or "send failed")
            end_ns[sent] = time.monotonic_ns()
            wall_ms[sent] = (time.perf_counter_ns() - start) / 1e6
            reported = side.reported_ms()
            if reported is not None:
                reported_ms[sent] = reported
            sent += 1
            if rss_every and sent % rss_every == 0:
                rss[rss_samples] = rss_bytes()
                rss_samples += 1
        cpu_s, wall_s = time.process_time() - cpu_start, time.perf_counter() - wall_start
        self._shared["final_frame"].value = first + sent - 1
        return SentRun(first_frame=first, sent=sent, end_ns=end_ns[:sent], wall_ms=wall_ms[:sent],
                       reported_ms=reported_ms[:sent], cpu_s=cpu_s, wall_s=wall_s,
                       rss=rss[:rss_samples], rss_every=rss_every)

    def teardown(self) -> None:
        # Whatever setup got as far as making, even when it failed midway.
        side, self._side = self._side, None
        if side is not None:
            side.close()
        texture = self.__dict__.pop("_texture", None)
        if texture is not None:
            texture.release()


class ReceiverRole:
    def __init__(self, ctx, shared):
        self._ctx = ctx
        self._shared = shared
        self._side: ReceivingSide | None = None

    def setup(self, path: str, channel: str, config: FrameConfig) -> None:
        self._config = config
        self._texture = make_texture(self._ctx, config, filled=False)
        self._reader = StampReader(self._ctx, self._texture, config)
        side = self._side = receiving_side(path, channel, config)
        # The sender published its warm-up frames already: take one.
        deadline = time.monotonic() + SETUP_TIMEOUT_S
        while time.monotonic() < deadline:
            if side.poll() and side.receive(self._texture):
                return
            time.sleep(0.001)
        raise RuntimeError(side.last_error or "no warm-up frame arrived")

    def run(self, max_frames: int, rss_every: int, poll_interval_s: float,
            timeout_s: float) -> ReceivedRun:
        frame_numbers = np.full(max_frames, -2, dtype=np.int64)
        end_ns = np.full(max_frames, -1, dtype=np.int64)
        wall_ms = np.full(max_frames, np.nan)
        reported_ms = np.full(max_frames, np.nan)
        rss = _records(max_frames // rss_every + 2 if rss_every else 1, np.int64)
        rss_samples = 0
        final_frame = self._shared["final_frame"]
        if self._side is None:
            raise RuntimeError("no setup before this command")
        side = self._side
        delivered = failures = polls = torn_after_failure = 0
        newest = 0
        final_seen_at = None
        give_up = time.monotonic() + timeout_s
        cpu_start, wall_start = time.process_time(), time.perf_counter()
        while delivered < max_frames:
            polls += 1
            if side.poll():
                start = time.perf_counter_ns()
                received = side.receive(self._texture)
                if received:
                    end_ns[delivered] = time.monotonic_ns()
                    wall_ms[delivered] = (time.perf_counter_ns() - start) / 1e6
                    reported = side.reported_ms()
                    if reported is not None:
                        reported_ms[delivered] = reported
                    frame = self._reader.frame_number()
                    frame_numbers[delivered] = frame
                    if frame != TORN:
                        newest = max(newest, frame)
                    delivered += 1
                    if rss_every and delivered % rss_every == 0:
                        rss[rss_samples] = rss_bytes()
                        rss_samples += 1
                    continue
                failures += 1
                # A refused frame must leave the texture as it was: an
                # intact earlier frame, never a mix of two.
                if self._reader.frame_number() == TORN:
                    torn_after_failure += 1
            now = time.monotonic()
            final = final_frame.value
            if final >= 0:
                final_seen_at = final_seen_at or now
                if newest >= final or now - final_seen_at > CATCH_UP_S:
                    break
            if now > give_up:
                break
            if poll_interval_s > 0:
                time.sleep(poll_interval_s)
        cpu_s, wall_s = time.process_time() - cpu_start, time.perf_counter() - wall_start
        return ReceivedRun(
            delivered=delivered, frame_numbers=frame_numbers[:delivered],
            end_ns=end_ns[:delivered], wall_ms=wall_ms[:delivered],
            reported_ms=reported_ms[:delivered], failures=failures, polls=polls,
            torn_after_failure=torn_after_failure,
            last_error=side.last_error, cpu_s=cpu_s, wall_s=wall_s,
            rss=rss[:rss_samples], rss_every=rss_every)

    def teardown(self) -> None:
        side, self._side = self._side, None
        if side is not None:
            side.close()
        for name in ("_reader", "_texture"):
            gl_object = self.__dict__.pop(name, None)
            if gl_object is not None:
                gl_object.release()


def worker_main(role: str, connection, final_frame) -> None:
    """Entry point of a worker process."""
    ctx = create_context()
    shared = {"final_frame": final_frame}
    actor = (SenderRole if role == "sender" else ReceiverRole)(ctx, shared)
    while True:
        try:
            command, arguments = connection.recv()
        except EOFError:
            return
        if command == "exit":
            return
        try:
            reply = Reply(value=getattr(actor, command)(**arguments))
        except Exception as error:  # reported to the parent, which carries on
            try:
                actor.teardown()
            except Exception:
                pass
            reply = Reply(error=f"{role} {command}: {type(error).__name__}: {error}")
        connection.send(reply)
