"""End to end across two processes: a sender sending as fast as it can and a
receiver polling for new frames, each with its own OpenGL context. Both read
CLOCK_MONOTONIC (time.monotonic_ns), so the latency of a frame is the end of
the receive that delivered it minus the end of its send."""
from __future__ import annotations

import multiprocessing
import uuid
from dataclasses import dataclass

import numpy as np

from bench.e2e_worker import worker_main
from bench.formats import FrameConfig
from bench.frame_stamp import TORN
from bench.stats import summarize

REPLY_TIMEOUT_S = 120.0


class WorkerDied(RuntimeError):
    pass


@dataclass
class _Worker:
    process: multiprocessing.Process
    connection: object

    def request(self, command: str, **arguments) -> None:
        self.connection.send((command, arguments))

    def reply(self, timeout_s: float = REPLY_TIMEOUT_S) -> dict:
        if not self.connection.poll(timeout_s):
            raise WorkerDied(f"no reply within {timeout_s:.0f} s")
        try:
            return self.connection.recv()
        except EOFError:
            self.process.join(1)
            raise WorkerDied(f"worker exited with code {self.process.exitcode}") from None

    def call(self, command: str, **arguments) -> dict:
        self.request(command, **arguments)
        return self.reply()


class WorkerPair:
    """A sender process and a receiver process, kept alive across runs so
    that interpreter start-up and context creation are paid once."""

    def __init__(self):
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
            rss_every: int = 0, poll_interval_s: float = 0.0) -> dict:
        channel = f"bench_e2e_{uuid.uuid4().hex[:12]}"
        self._final_frame.value = -1
        described = {"width": config.width, "height": config.height, "format": config.fmt.name}
        sender_setup = self.sender.call("setup", path=path, channel=channel, config=dict(described))
        if not sender_setup["ok"]:
            return {"error": sender_setup["error"]}
        receiver_setup = self.receiver.call("setup", path=path, channel=channel, config=dict(described))
        if not receiver_setup["ok"]:
            self.sender.call("teardown")
            return {"error": receiver_setup["error"]}
        self.receiver.request("run", max_frames=max_frames + 16, rss_every=rss_every,
                              poll_interval_s=poll_interval_s, timeout_s=duration_s * 4 + 600)
        sent = self.sender.call("run", duration_s=duration_s, max_frames=max_frames,
                                rss_every=rss_every)
        if not sent["ok"]:
            self._final_frame.value = 0  # lets the receiver stop
        received = self.receiver.reply(REPLY_TIMEOUT_S + duration_s * 4)
        self.sender.call("teardown")
        self.receiver.call("teardown")
        if not sent["ok"]:
            return {"error": sent["error"]}
        if not received["ok"]:
            return {"error": received["error"]}
        return analyze(sent, received)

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


def rss_growth(rss: np.ndarray, every: int) -> dict | None:
    """Growth of the resident set from the end of the first tenth of the run
    (allocator and driver caches have settled by then) to its end."""
    if every <= 0 or rss.size < 2:
        return None
    baseline_index = max(0, rss.size // 10 - 1)
    growth = int(rss[-1]) - int(rss[baseline_index])
    frames = (rss.size - 1 - baseline_index) * every
    return {
        "baseline_bytes": int(rss[baseline_index]), "final_bytes": int(rss[-1]),
        "peak_bytes": int(rss.max()), "growth_bytes": growth, "frames_observed": frames,
        "growth_bytes_per_frame": growth / frames if frames else None,
    }


def analyze(sent: dict, received: dict) -> dict:
    first = sent["first_frame"]
    numbers = received["frame_numbers"]
    in_run = (numbers >= first) | (numbers == TORN)
    numbers, receive_end = numbers[in_run], received["end_ns"][in_run]
    torn = int(np.count_nonzero(numbers == TORN))
    intact = numbers != TORN
    intact_numbers = numbers[intact]
    unknown = intact_numbers >= first + sent["sent"]  # a frame number nobody sent: corrupt
    latencies_ms = []
    known = intact_numbers[~unknown]
    if known.size:
        send_end = sent["end_ns"][known - first]
        latencies_ms = (receive_end[intact][~unknown] - send_end) / 1e6
    repeats = int(known.size - np.unique(known).size)
    delivered = int(numbers.size)
    return {
        "frames_sent": int(sent["sent"]),
        "frames_delivered": delivered,
        "torn_frames": torn,
        "corrupt_frames": int(np.count_nonzero(unknown)),
        "repeated_frames": repeats,
        "receive_failures": int(received["failures"]),
        "receiver_error": received["last_error"] if received["failures"] else None,
        "send_rate_fps": _rate_fps(sent["end_ns"]),
        "delivered_fps": _rate_fps(receive_end),
        "latency_ms": summarize(latencies_ms),
        "send_ms": summarize(sent["wall_ms"]),
        "receive_ms": summarize(received["wall_ms"][in_run]),
        "send_reported_ms": summarize(sent["reported_ms"]),
        "receive_reported_ms": summarize(received["reported_ms"][in_run]),
        "sender_cpu_ms_per_frame": sent["cpu_s"] * 1e3 / sent["sent"] if sent["sent"] else None,
        "receiver_cpu_ms_per_frame": received["cpu_s"] * 1e3 / delivered if delivered else None,
        "sender_rss": rss_growth(sent["rss"], sent["rss_every"]),
        "receiver_rss": rss_growth(received["rss"], received["rss_every"]),
    }
