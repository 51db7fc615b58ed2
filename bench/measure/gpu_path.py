"""Texture frames on the GPU path against the shared-memory path, in the same
run: a sender and a texture receiver in two processes of their own, once with
GPU sharing and once with SPOUT_GPU_SHARING=0 in both. No memory receiver is
attached, so the sender on the GPU path reads nothing back.

Per path: the sender's wall time per send_texture, the receiver's per
receive_texture that delivered a new frame, and frames delivered per second.
Whether the sender really offered its ring is read from vemo-senders, by
the sender itself at the end of its window.

    python -m bench.measure.gpu_path worker send|receive CHANNEL WIDTH HEIGHT FORMAT MEASURE_FROM SECONDS

MEASURE_FROM is a time.monotonic() value (CLOCK_MONOTONIC, the same in every
process): both workers measure the same window however long each took to start.
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time
import uuid
from pathlib import Path

import numpy as np

from bench.measure.formats import FrameConfig, parse_configs
from bench.report.results import GpuPathFigures, GpuPathResult
from bench.report.stats import summarize

GPU_PATHS = ("gpu", "shared memory")
WARMUP_S = 1.5
POLL_S = 0.0001


def _worker(role: str, channel: str, width: int, height: int, fmt: str, measure_from: float,
            seconds: float) -> dict:
    import _vemo_core

    from bench.measure.gl_context import create_context, make_texture

    config = parse_configs(f"{width}x{height}:{fmt}")[0]
    ctx = create_context()
    texture = make_texture(ctx, config)
    times: list[float] = []
    count = 0
    stop = measure_from + seconds
    if role == "send":
        sender = _vemo_core.SenderWrapper(channel, width, height)
        while (now := time.monotonic()) < stop:
            t0 = time.perf_counter()
            sent = sender.send_texture(texture.glo)
            t1 = time.perf_counter()
            if sent is not True:
                return {"error": f"send_texture returned {sent!r}"}
            if now >= measure_from:
                times.append((t1 - t0) * 1e3)
                count += 1
        # Asked while still registered and after the window: a listing taken
        # from outside could miss a sender that started late and ended early.
        offered = _offered(channel)
        sender.release()
        return {"times_ms": times, "count": count, "seconds": seconds, "offered": offered}
    else:
        target = make_texture(ctx, config, filled=False)
        receiver = _vemo_core.ReceiverWrapper(channel)
        while (now := time.monotonic()) < stop:
            if not receiver.is_updated():
                time.sleep(POLL_S)
                continue
            t0 = time.perf_counter()
            try:
                receiver.receive_texture(target.glo)
            except Exception:  # no sender yet
                time.sleep(POLL_S)
                continue
            t1 = time.perf_counter()
            if now >= measure_from:
                times.append((t1 - t0) * 1e3)
                count += 1
    return {"times_ms": times, "count": count, "seconds": seconds}


def _vemo_senders() -> str | None:
    beside = Path(sys.executable).with_name("vemo-senders")
    return str(beside) if beside.exists() else shutil.which("vemo-senders")


def _offered(channel: str) -> bool | None:
    tool = _vemo_senders()
    if not tool:
        return None
    try:
        listing = json.loads(subprocess.run([tool, "--json"], capture_output=True, text=True, timeout=10).stdout)
    except (subprocess.SubprocessError, ValueError):
        return None
    return next((bool(s.get("gpu_sharing")) for s in listing if s.get("name") == channel), None)


def _run_path(path: str, config: FrameConfig, seconds: float) -> GpuPathFigures:
    channel = f"bench-gpu-{uuid.uuid4().hex[:8]}"
    env = dict(os.environ)
    if path == "gpu":
        env.pop("SPOUT_GPU_SHARING", None)
    else:
        env["SPOUT_GPU_SHARING"] = "0"
    # One window for both, from the parent's clock: a receiver that starts
    # later than its sender on a loaded machine still overlaps it.
    measure_from = time.monotonic() + WARMUP_S
    args = [channel, str(config.width), str(config.height), config.fmt.name, repr(measure_from), str(seconds)]
    command = [sys.executable, "-m", "bench.measure.gpu_path", "worker"]
    sender = subprocess.Popen([*command, "send", *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    receiver = subprocess.Popen([*command, "receive", *args], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    try:
        outputs = [p.communicate(timeout=WARMUP_S + seconds + 60) for p in (sender, receiver)]
    except subprocess.TimeoutExpired:
        for p in (sender, receiver):
            p.kill()
        return GpuPathFigures(path, None, None, None, None, None, "the workers did not finish")
    try:
        sent, received = (json.loads(out.strip().splitlines()[-1]) for out, _ in outputs)
    except (ValueError, IndexError):
        return GpuPathFigures(path, None, None, None, None, None,
                              "a worker failed: " + " | ".join(err[-300:] for _, err in outputs))
    error = sent.get("error") or received.get("error")
    return GpuPathFigures(
        path=path,
        sender_offered_gpu=sent.get("offered"),
        send_ms=summarize(np.array(sent.get("times_ms", []))) if sent.get("times_ms") else None,
        receive_ms=summarize(np.array(received.get("times_ms", []))) if received.get("times_ms") else None,
        sent_fps=sent.get("count", 0) / seconds,
        delivered_fps=received.get("count", 0) / seconds,
        error=error,
    )


def measure_gpu_paths(config: FrameConfig, seconds: float, rounds: int) -> GpuPathResult:
    """Both paths, alternating which goes first, `rounds` times; the round
    with the median send time of each path is kept."""
    runs: dict[str, list[GpuPathFigures]] = {path: [] for path in GPU_PATHS}
    for index in range(rounds):
        for path in GPU_PATHS if index % 2 == 0 else GPU_PATHS[::-1]:
            runs[path].append(_run_path(path, config, seconds / rounds))
    result = GpuPathResult(label=config.label, width=config.width, height=config.height, format=config.fmt.name)
    for path, figures in runs.items():
        timed = [(f.send_ms.median, i, f) for i, f in enumerate(figures) if f.send_ms is not None and not f.error]
        good = [f for _, _, f in sorted(timed)]
        result.paths[path] = good[len(good) // 2] if good else figures[-1]
    return result


if __name__ == "__main__":
    if len(sys.argv) == 9 and sys.argv[1] == "worker":
        _, _, role, channel, width, height, fmt, measure_from, seconds = sys.argv
        print(json.dumps(_worker(role, channel, int(width), int(height), fmt, float(measure_from), float(seconds))))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
