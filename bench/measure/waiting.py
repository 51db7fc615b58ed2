"""Receivers that wait against receivers that poll: 1, 2, 4 and 8 receivers,
each a process of its own, follow one 1280x720 sender publishing at 120 fps,
while blocked in the library's wait, spinning on the newest frame, or
polling it with 1 ms sleeps; and, as floors under the wake latency, the
same processes with the library replaced by a bare futex (bench.reference.bare_futex),
and the same again in C, with no interpreter either (bench/reference/wake_floor.c,
compiled here with the system's C compiler).
Per receiver: frames per second, frames missed,
CPU, and the latency from the publish to the moment it noticed the frame.
Then frame sync's cost: the sender's send time with one frame-sync receiver
against the same receiver without frame sync."""
from __future__ import annotations

import atexit
import functools
import json
import shutil
import subprocess
import sys
import tempfile
import uuid
from collections.abc import Callable
from pathlib import Path
from statistics import median

from bench.report.results import FrameSyncFigures, WaitingFigures, WaitingResults

MODES = ("wait", "spin", "poll", "futex", "C futex")
MODE_LABELS = {"wait": "wait", "spin": "spin on is_updated", "poll": "poll, 1 ms sleeps",
               "futex": "bare futex, no library (floor)", "C futex": "bare futex in C, no Python (floor)"}
RECEIVER_COUNTS = (1, 2, 4, 8)
WIDTH, HEIGHT, SENDER_FPS = 1280, 720, 120.0
# How long a frame-sync send may wait for its receiver in the cost run:
# long, so that the figure is the wait's cost and never its bound.
SYNC_TIMEOUT_S = 1.0
STARTUP_SLACK_S = 60.0


def steps() -> int:
    return len(MODES) * len(RECEIVER_COUNTS) + 2


def _worker(*args: object) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-m", "bench.measure.waiting_worker", *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


@functools.cache
def _wake_floor_program() -> Path:
    """bench/reference/wake_floor.c, compiled once per run into a directory of its own."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        raise RuntimeError("no C compiler (cc) to build the C floor")
    scratch = Path(tempfile.mkdtemp(prefix="vemo-wake-floor-"))
    atexit.register(shutil.rmtree, scratch, ignore_errors=True)
    program = scratch / "wake_floor"
    source = Path(__file__).resolve().parents[1] / "reference" / "wake_floor.c"
    subprocess.run([compiler, "-O2", "-o", str(program), str(source)],
                   check=True, capture_output=True)
    return program


def _run_c_floor(receivers: int, seconds: float) -> list[dict]:
    """One report per receiver of bench/reference/wake_floor.c, as the workers give."""
    done = subprocess.run([str(_wake_floor_program()), str(receivers), str(WIDTH), str(HEIGHT), str(SENDER_FPS),
                           str(seconds)], capture_output=True, text=True, timeout=seconds + STARTUP_SLACK_S)
    reports = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or len(reports) != receivers:
        raise RuntimeError(f"wake_floor exited with {done.returncode}: {done.stderr.strip()[-200:]}")
    return reports


def _run(receivers: int, mode: str, seconds: float, copy: bool, frame_sync: bool,
         sync_timeout: float) -> tuple[dict, list[dict]]:
    if mode == "C futex":
        return {}, _run_c_floor(receivers, seconds)
    name = f"bench_waiting_{uuid.uuid4().hex[:12]}"
    if mode == "futex":
        sender = _worker("futex-sender", name, WIDTH, HEIGHT, SENDER_FPS)
        assert sender.stdout is not None
        if sender.stdout.readline().strip() != "ready":
            sender.kill()
            sender.wait()
            raise RuntimeError(f"the bare futex sender exited with {sender.returncode}")
    else:
        sender = _worker("sender", name, WIDTH, HEIGHT, SENDER_FPS, sync_timeout)
    workers = [_worker("receiver", name, mode, seconds, int(copy), int(frame_sync)) for _ in range(receivers)]
    try:
        reports = []
        for worker in workers:
            output, _ = worker.communicate(timeout=seconds + STARTUP_SLACK_S)
            reports.append(json.loads(output.strip().splitlines()[-1]) if output.strip() else
                           {"error": f"receiver exited with {worker.returncode}"})
        sent_output, _ = sender.communicate(input="", timeout=STARTUP_SLACK_S)
        sent = json.loads(sent_output.strip().splitlines()[-1])
        return sent, reports
    finally:
        for process in (sender, *workers):
            if process.poll() is None:
                process.kill()
                process.wait()


def _percentile(values: list[float], share: float) -> float | None:
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def _missed(seen: list[int]) -> int:
    return 0 if not seen else (max(seen) - min(seen) + 1) - len(set(seen))


def measure_modes(seconds: float, step: Callable[[str], None]) -> list[WaitingFigures]:
    measured = []
    for mode in MODES:
        for receivers in RECEIVER_COUNTS:
            step(f"waiting: {receivers} receiver(s), {MODE_LABELS[mode]}")
            try:
                _, reports = _run(receivers, mode, seconds, copy=False, frame_sync=False, sync_timeout=0)
            except Exception as failure:  # shown in the table; the rest of the run goes on
                measured.append(WaitingFigures(mode, receivers, None, None, None, None, None, None, str(failure)))
                continue
            errors = [r["error"] for r in reports if "error" in r]
            good = [r for r in reports if "error" not in r]
            rates = [len(r["seen"]) / r["seconds"] for r in good]
            latencies = [value for r in good for value in r["latency_us"]]
            measured.append(WaitingFigures(
                mode=mode, receivers=receivers,
                fps_per_receiver=sum(rates) / len(rates) if rates else None,
                lowest_fps=min(rates) if rates else None,
                frames_missed=sum(_missed(r["seen"]) for r in good) if good else None,
                cpu_percent_per_receiver=(100 * sum(r["cpu_s"] / r["seconds"] for r in good) / len(good)
                                          if good else None),
                latency_median_us=median(latencies) if latencies else None,
                latency_p90_us=_percentile(latencies, 0.9),
                error="; ".join(errors) or None))
    return measured


def measure_frame_sync(seconds: float, step: Callable[[str], None]) -> list[FrameSyncFigures]:
    """One waiting receiver that copies every frame, with frame sync off and on."""
    measured = []
    for frame_sync in (False, True):
        step(f"waiting: frame sync {'on' if frame_sync else 'off'}, one copying receiver")
        try:
            sent, (report,) = _run(1, "wait", seconds, copy=True, frame_sync=frame_sync,
                                   sync_timeout=SYNC_TIMEOUT_S)
        except Exception as failure:
            measured.append(FrameSyncFigures(frame_sync, None, None, None, None, str(failure)))
            continue
        if "error" in report:
            measured.append(FrameSyncFigures(frame_sync, None, None, None, None, report["error"]))
            continue
        measured.append(FrameSyncFigures(
            frame_sync=frame_sync,
            send_ms_median=median(sent["send_ms"][5:]) if len(sent["send_ms"]) > 5 else None,
            send_ms_p90=_percentile(sent["send_ms"][5:], 0.9),
            receiver_fps=len(report["seen"]) / report["seconds"],
            frames_missed=_missed(report["seen"]),
            error=None))
    return measured


def measure_waiting(seconds: float, step: Callable[[str], None]) -> WaitingResults:
    return WaitingResults(width=WIDTH, height=HEIGHT, sender_fps=SENDER_FPS, seconds=seconds,
                          runs=measure_modes(seconds, step), frame_sync=measure_frame_sync(seconds, step))
