"""Vulkan rows of the benchmark, in the same run as the rest: a Vulkan sender
(vk_bench, built with the examples) to a Vulkan receiver and to an OpenGL
receiver (bench.measure.gpu_path's worker), at 1920x1080 and 3840x2160 RGBA8 (in
`python -m bench`, the RGBA8 sizes of --gpu-configs), two processes each.

Per pair and size, two windows:
  - paced: the sender sends 60 frames a second, as an application does; the
    send and receive costs (wall time per call, medians) are set against the
    reference, one vkCmdCopyImage between two of the program's own images,
    submitted and waited for, also 60 times a second, measured in the same
    run. The goal is a receive of at most 1.1 copies.
  - flat out: the sender sends as fast as it can; frames delivered per second.
Whether every measured frame of the Vulkan receiver came through the GPU
ring is reported too (the OpenGL worker cannot tell).

    python -m bench.measure.vulkan [SECONDS]
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from bench.report.stats import Summary, median_of, ratio, summarize

SIZES = ((1920, 1080), (3840, 2160))
PAIRS = ("vulkan to vulkan", "vulkan to gl")
PACED_FPS = 60
WARMUP_S = 1.5
RECEIVE_GOAL = 1.1
REPO = Path(__file__).resolve().parents[2]


@dataclass
class VulkanRow:
    pair: str
    label: str
    send_ms: Summary | None = None
    receive_ms: Summary | None = None
    copy_ms: Summary | None = None
    delivered_fps: float | None = None
    receive_on_gpu: bool | None = None
    errors: list[str] = field(default_factory=list)

    @property
    def receive_in_copies(self) -> float | None:
        return ratio(median_of(self.receive_ms), median_of(self.copy_ms))

    @property
    def send_in_copies(self) -> float | None:
        return ratio(median_of(self.send_ms), median_of(self.copy_ms))


def vk_bench_program() -> Path:
    """vk_bench of the native build named by VEMO_NATIVE_BUILD, or of one
    configured and built here (build/bench-native) once."""
    given = os.environ.get("VEMO_NATIVE_BUILD")
    build = Path(given) if given else REPO / "build" / "bench-native"
    program = build / "examples" / "vulkan" / "vk_bench"
    if not given:
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), *generator, "-DCMAKE_BUILD_TYPE=Release",
                        "-DVEMO_BUILD_EXAMPLES=ON"], check=True, capture_output=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "vk_bench"], check=True, capture_output=True)
    if not program.exists():
        raise RuntimeError(f"no vk_bench in {build} (VEMO_BUILD_EXAMPLES=ON)")
    return program


def _collect(processes: list[subprocess.Popen[str]], timeout: float) -> list[dict]:
    results = []
    for process in processes:
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        try:
            results.append(json.loads(out.strip().splitlines()[-1]))
        except (ValueError, IndexError):
            results.append({"error": f"exit {process.returncode}: {err.strip()[-300:]}"})
    return results


def _window(program: Path, pair: str, width: int, height: int, seconds: float, fps: int) -> tuple[dict, dict]:
    channel = f"bench-vk-{uuid.uuid4().hex[:8]}"
    measure_from = time.monotonic() + WARMUP_S
    size = [str(width), str(height), repr(measure_from), str(seconds)]
    sender = subprocess.Popen([str(program), "send", channel, *size, str(fps)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    if pair == "vulkan to vulkan":
        receive = [str(program), "receive", channel, *size]
    else:
        receive = [sys.executable, "-m", "bench.measure.gpu_path", "worker", "receive", channel, str(width),
                   str(height), "rgba8", repr(measure_from), str(seconds)]
    receiver = subprocess.Popen(receive, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=REPO)
    sent, received = _collect([sender, receiver], WARMUP_S + seconds + 60)
    return sent, received


def _reference_copy(program: Path, width: int, height: int, seconds: float) -> dict:
    measure_from = time.monotonic() + 0.5
    copy = subprocess.Popen([str(program), "copy", str(width), str(height), repr(measure_from), str(seconds),
                             str(PACED_FPS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return _collect([copy], seconds + 60)[0]


def measure_vulkan(seconds: float, sizes=SIZES, step=lambda text: None) -> list[VulkanRow]:
    program = vk_bench_program()
    rows = []
    for width, height in sizes:
        label = f"{width}x{height} rgba8"
        step(f"Vulkan: reference copy at {label}")
        copy = _reference_copy(program, width, height, seconds)
        for pair in PAIRS:
            row = VulkanRow(pair, label, copy_ms=summarize(np.array(copy.get("times_ms", []))))
            if copy.get("error"):
                row.errors.append(f"reference copy: {copy['error']}")
            step(f"Vulkan: {pair} at {label}, paced")
            sent, received = _window(program, pair, width, height, seconds, PACED_FPS)
            row.send_ms = summarize(np.array(sent.get("times_ms", [])))
            row.receive_ms = summarize(np.array(received.get("times_ms", [])))
            row.receive_on_gpu = received.get("gpu")
            step(f"Vulkan: {pair} at {label}, flat out")
            _, flat = _window(program, pair, width, height, seconds, 0)
            row.delivered_fps = flat.get("count", 0) / seconds
            for what, result in (("sender", sent), ("receiver", received), ("flat-out receiver", flat)):
                if result.get("error"):
                    row.errors.append(f"{what}: {result['error']}")
            if row.receive_ms is None:
                row.errors.append("the receiver took no frame in its window")
            rows.append(row)
    return rows


def _number(value: float | None, digits: int = 2) -> str:
    return "-" if value is None else f"{value:.{digits}f}"


def table(rows: list[VulkanRow]) -> str:
    """A markdown table of the rows, with the goal's verdict per row."""
    lines = [
        f"Vulkan sender, two processes; costs at {PACED_FPS} frames a second against one vkCmdCopyImage between "
        "two of the program's own images (submitted and waited for), measured in the same run",
        "",
        "| pair | size | send ms | receive ms | copy ms | send / copy | receive / copy | goal <= "
        f"{RECEIVE_GOAL} | frames/s flat out | receiver on the GPU ring |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        receive = row.receive_in_copies
        verdict = "-" if receive is None else ("met" if receive <= RECEIVE_GOAL else "missed")
        on_gpu = {True: "yes", False: "no", None: "(not told)"}[row.receive_on_gpu]
        lines.append(f"| {row.pair} | {row.label} | {_number(median_of(row.send_ms))} | "
                     f"{_number(median_of(row.receive_ms))} | {_number(median_of(row.copy_ms))} | "
                     f"{_number(row.send_in_copies)} | {_number(receive)} | {verdict} | "
                     f"{_number(row.delivered_fps, 0)} | {on_gpu} |")
    return "\n".join(lines)


def run_and_report(seconds: float, out: Path | None, errors: list[str], sizes=SIZES) -> str:
    """The rows for `python -m bench`: measured, their errors added to
    `errors`, the table written to OUT/vulkan.md when `out` is given."""
    try:
        rows = measure_vulkan(seconds, sizes)
    except (RuntimeError, subprocess.CalledProcessError, OSError) as failure:
        errors.append(f"Vulkan rows: {failure}")
        return f"Vulkan rows: not measured ({failure})"
    for row in rows:
        errors += [f"Vulkan, {row.pair} at {row.label}: {error}" for error in row.errors]
    text = table(rows)
    if out is not None:
        (out / "vulkan.md").write_text(text + "\n")
    return text


if __name__ == "__main__":
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    found: list[str] = []
    print(run_and_report(window, None, found))
    for error in found:
        print("error:", error, file=sys.stderr)
    sys.exit(1 if found else 0)
