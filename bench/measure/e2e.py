"""End to end across two processes: a sender sending as fast as it can and a
receiver polling for new frames, each with its own OpenGL context. Both read
CLOCK_MONOTONIC (time.monotonic_ns), so the latency of a frame is the end of
the receive that delivered it minus the end of its send."""
from __future__ import annotations

import multiprocessing
import uuid
from dataclasses import dataclass
from multiprocessing.connection import Connection
from multiprocessing.process import BaseProcess

import numpy as np

from bench.measure.e2e_worker import ReceivedRun, Reply, SentRun, worker_main
from bench.measure.formats import FrameConfig
from bench.measure.frame_stamp import TORN
from bench.report.results import RoundRate, RssGrowth, StreamFigures
from bench.report.stats import summarize

REPLY_TIMEOUT_S = 120.0


class RunFailed(RuntimeError):
    """A run of one path could not be made; the workers can carry on."""


class WorkerDied(RunFailed):
    """A worker stopped answering: the pair must be replaced."""


@dataclass
class _Worker:
    process: BaseProcess
    connection: Connection

    def request(self, command: str, **arguments: object) -> None:
        self.connection.send((command, arguments))

    def reply(self, timeout_s: float = REPLY_TIMEOUT_S) -> Reply:
        if not self.connection.poll(timeout_s):
            raise WorkerDied(f"no reply within {timeout_s:.0f} s")
        try:
            reply = self.connection.recv()
        except EOFError:
            self.process.join(1)
            raise WorkerDied(f"worker exited with code {self.process.exitcode}") from None
        assert isinstance(reply, Reply)
        return reply

    def call(self, command: str, **arguments: object) -> Reply:
        self.request(command, **arguments)
        return self.reply()


class WorkerPair:
    """A sender process and a receiver process, kept alive across runs so
    that interpreter start-up and context creation are paid once."""

    def __init__(self) -> None:
        self._context = multiprocessing.get_context("spawn")
        self._final_frame = self._context.Value("q", -1, lock=False)
        self.sender = self._start("sender")
        self.receiver = self._start("receiver")

    def _start(self, role: str) -> _Worker:
        parent_end, child_end = self._context.Pipe()
        process = self._context.Process(target=worker_main, args=(role, child_end, self._final_frame),
                                        name=f"bench-{role}", daemon=True)
        process.start()
        child_end.close()
        return _Worker(process, parent_end)

    def run(self, path: str, config: FrameConfig, duration_s: float, max_frames: int,
            rss_every: int = 0, poll_interval_s: float = 0.0) -> tuple[SentRun, ReceivedRun]:
        """One run of one path: the sender's and the receiver's records.
        Raises RunFailed with the worker's error."""
        channel = f"bench_e2e_{uuid.uuid4().hex[:12]}"
        self._final_frame.value = -1
        sender_setup = self.sender.call("setup", path=path, channel=channel, config=config)
        if sender_setup.error:
            raise RunFailed(sender_setup.error)
        receiver_setup = self.receiver.call("setup", path=path, channel=channel, config=config)
        if receiver_setup.error:
            self.sender.call("teardown")
            raise RunFailed(receiver_setup.error)
        self.receiver.request("run", max_frames=max_frames + 16, rss_every=rss_every,
                              poll_interval_s=poll_interval_s, timeout_s=duration_s * 4 + 600)
        sent = self.sender.call("run", duration_s=duration_s, max_frames=max_frames,
                                rss_every=rss_every)
        if sent.error:
            self._final_frame.value = 0  # lets the receiver stop
        received = self.receiver.reply(REPLY_TIMEOUT_S + duration_s * 4)
        self.sender.call("teardown")
        self.receiver.call("teardown")
        for reply in (sent, received):
            if reply.error:
                raise RunFailed(reply.error)
        assert isinstance(sent.value, SentRun) and isinstance(received.value, ReceivedRun)
        return sent.value, received.value

    def close(self) -> None:
        for worker in (self.sender, self.receiver):
            try:
                worker.request("exit")
            except (BrokenPipeError, OSError):
                pass
        for worker in (self.sender, self.receiver):
            worker.process.join(10)
            if worker.process.is_alive():
                worker.process.kill()
                worker.process.join()


def _rate_fps(end_ns: np.ndarray) -> float | None:
    if end_ns.size < 2 or end_ns[-1] <= end_ns[0]:
        return None
    return (end_ns.size - 1) / ((end_ns[-1] - end_ns[0]) / 1e9)


def rss_growth(rss: np.ndarray, every: int) -> RssGrowth | None:
    """Growth of the resident set from the end of the first tenth of the run
    (allocator and driver caches have settled by then) to its end."""
    if every <= 0 or rss.size < 2:
        return None
    baseline_index = max(0, rss.size // 10 - 1)
    growth = int(rss[-1]) - int(rss[baseline_index])
    frames = (rss.size - 1 - baseline_index) * every
    return RssGrowth(
        baseline_bytes=int(rss[baseline_index]), final_bytes=int(rss[-1]),
        peak_bytes=int(rss.max()), growth_bytes=growth, frames_observed=frames,
        growth_bytes_per_frame=growth / frames if frames else None)


@dataclass(frozen=True)
class _Round:
    """The deliveries of one run, matched to their sends by frame number."""
    delivered: int
    torn: int
    corrupt: int
    repeated: int
    latencies_ms: np.ndarray
    receive_ms: np.ndarray
    receive_reported_ms: np.ndarray
    rate: RoundRate


def _one_round(sent: SentRun, received: ReceivedRun) -> _Round:
    first = sent.first_frame
    numbers = received.frame_numbers
    in_run = (numbers >= first) | (numbers == TORN)  # not the warm-up frames
    numbers, receive_end = numbers[in_run], received.end_ns[in_run]
    intact = numbers != TORN
    unknown = numbers[intact] >= first + sent.sent  # a frame number nobody sent: corrupt
    known = numbers[intact][~unknown]
    latencies_ms = (receive_end[intact][~unknown] - sent.end_ns[known - first]) / 1e6
    return _Round(
        delivered=int(numbers.size),
        torn=int(np.count_nonzero(~intact)),
        corrupt=int(np.count_nonzero(unknown)),
        repeated=int(known.size - np.unique(known).size),
        latencies_ms=latencies_ms,
        receive_ms=received.wall_ms[in_run],
        receive_reported_ms=received.reported_ms[in_run],
        rate=RoundRate(send_rate_fps=_rate_fps(sent.end_ns), delivered_fps=_rate_fps(receive_end)),
    )


def _median(values: list[float | None]) -> float | None:
    known = [v for v in values if v is not None]
    return float(np.median(known)) if known else None


def analyze(rounds: list[tuple[SentRun, ReceivedRun]]) -> StreamFigures:
    """Figures of one path over several runs (rounds). Rates are the median
    of the rounds' rates, so that a burst of load from elsewhere on the
    machine during one round does not decide them; per-frame figures pool
    every frame of every round."""
    parts = [_one_round(sent, received) for sent, received in rounds]
    frames_sent = sum(sent.sent for sent, _ in rounds)
    delivered = sum(p.delivered for p in parts)
    sender_cpu_s = sum(sent.cpu_s for sent, _ in rounds)
    receiver_cpu_s = sum(received.cpu_s for _, received in rounds)
    errors = [received.last_error for _, received in rounds if received.failures]
    last_sent, last_received = rounds[-1]
    return StreamFigures(
        rounds=[p.rate for p in parts],
        frames_sent=frames_sent,
        frames_delivered=delivered,
        torn_frames=sum(p.torn for p in parts),
        corrupt_frames=sum(p.corrupt for p in parts),
        repeated_frames=sum(p.repeated for p in parts),
        receive_failures=sum(received.failures for _, received in rounds),
        torn_after_failed_receive=sum(received.torn_after_failure for _, received in rounds),
        receiver_error=errors[-1] if errors else None,
        send_rate_fps=_median([p.rate.send_rate_fps for p in parts]),
        delivered_fps=_median([p.rate.delivered_fps for p in parts]),
        latency_ms=summarize(np.concatenate([p.latencies_ms for p in parts])),
        send_ms=summarize(np.concatenate([sent.wall_ms for sent, _ in rounds])),
        receive_ms=summarize(np.concatenate([p.receive_ms for p in parts])),
        send_reported_ms=summarize(np.concatenate([sent.reported_ms for sent, _ in rounds])),
        receive_reported_ms=summarize(np.concatenate([p.receive_reported_ms for p in parts])),
        sender_cpu_ms_per_frame=sender_cpu_s * 1e3 / frames_sent if frames_sent else None,
        receiver_cpu_ms_per_frame=receiver_cpu_s * 1e3 / delivered if delivered else None,
        sender_rss=rss_growth(last_sent.rss, last_sent.rss_every),
        receiver_rss=rss_growth(last_received.rss, last_received.rss_every),
    )
