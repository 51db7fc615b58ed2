"""GStreamer to GStreamer through vemo, against GStreamer's own shmsink/shmsrc.

Each pair is two gst-launch-1.0 processes, a producer and a consumer that
ends in fakesink, streaming as fast as they can (no clock sync). The consumer
runs with -v so that fakesink reports every buffer it takes; the window of
measurement opens at the first buffer, so start-up (GL contexts, shared
memory, sockets) counts neither in the rate nor in the CPU per frame.

    vemo     videotestsrc ! vemosink          | vemosrc ! fakesink
    shm      videotestsrc ! shmsink           | shmsrc ! fakesink
    vemo GL  gltestsrc ! vemosink (GL memory) | vemosrc ! GL memory ! fakesink
    shm GL   gltestsrc ! gldownload ! shmsink | shmsrc ! glupload ! fakesink
    GL source alone  gltestsrc ! fakesink, in one process: what the producer
                     of the GL pairs makes with no transport at all, so the
                     most any GL pair can reach here

A frame is "whole" when fakesink took a buffer of the frame's full size.
vemosrc pushes only frames the library copied without the sender
overtaking it, so a torn frame cannot reach fakesink at all.
"""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import uuid
from pathlib import Path

from bench.hosts.gst_launch import HEADLESS_GL, stop
from bench.report.results import GstPairFigures, GstreamerResults, GstSizeFigures

PAIRS = ("vemo", "shm", "vemo GL", "shm GL", "GL source alone")
GL_CEILING = "GL source alone"
DEFAULT_SIZES = ((1920, 1080), (3840, 2160))
FIRST_FRAME_TIMEOUT_S = 60.0
_BUFFER_LINE = re.compile(r"last-message = chain.*?\((\d+) bytes")
_TICKS = os.sysconf("SC_CLK_TCK")


def environment() -> dict[str, str]:
    env = dict(os.environ)
    for name, value in HEADLESS_GL.items():
        env.setdefault(name, value)
    return env


def unavailable(env: dict[str, str]) -> str | None:
    """Why the pairs cannot run here, or None."""
    if shutil.which("gst-launch-1.0") is None:
        return "gst-launch-1.0 is not installed"
    for element in ("vemosink", "vemosrc", "shmsink", "shmsrc", "gltestsrc", "gldownload", "glupload"):
        # Not --exists: it also demands a plugin version of at least
        # GStreamer's own, which vemo's version numbers are not.
        found = subprocess.run(["gst-inspect-1.0", element], env=env, check=False,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if found.returncode != 0:
            hint = " (scripts/setup.sh installs the vemo plugin)" if element.startswith("vemo") else ""
            return f"GStreamer element {element} not found{hint}"
    return None


def pipelines(pair: str, width: int, height: int, where: str) -> tuple[list[str], list[str]]:
    """(producer, consumer) tokens for gst-launch-1.0."""
    # A nominal 1000 fps: with no clock sync the producers run as fast as
    # they can (gltestsrc makes a single frame of a 0/1 rate).
    raw = f"video/x-raw,format=RGBA,width={width},height={height},framerate=1000/1"
    gl = f"video/x-raw(memory:GLMemory),format=RGBA,width={width},height={height},framerate=1000/1"
    sink = ["!", "fakesink", "sync=false", "silent=false"]
    # Several frames of room: with one, shmsink and its client wait on each
    # other at 1080p and beyond.
    shm_size = f"shm-size={width * height * 4 * 6}"
    shm_out = ["!", "identity", "drop-allocation=true", "!", "shmsink", f"socket-path={where}",
               shm_size, "wait-for-connection=true", "sync=false"]
    shm_in = ["shmsrc", f"socket-path={where}", "is-live=true", "!", raw]
    if pair == "vemo":
        return (["videotestsrc", "pattern=solid-color", "!", raw, "!", "vemosink", f"sender-name={where}",
                 "sync=false"],
                ["vemosrc", f"sender-name={where}", "!", "video/x-raw,format=RGBA", *sink])
    if pair == "shm":
        return ["videotestsrc", "pattern=solid-color", "!", raw, *shm_out], [*shm_in, *sink]
    if pair == "vemo GL":
        return (["gltestsrc", "pattern=blue", "!", gl, "!", "vemosink", f"sender-name={where}",
                 "sync=false"],
                ["vemosrc", f"sender-name={where}", "!", "video/x-raw(memory:GLMemory),format=RGBA", *sink])
    if pair == "shm GL":
        return (["gltestsrc", "pattern=blue", "!", gl, "!", "gldownload", "!", raw, *shm_out],
                [*shm_in, "!", "glupload", "!", "video/x-raw(memory:GLMemory),format=RGBA", *sink])
    if pair == GL_CEILING:
        return [], ["gltestsrc", "pattern=blue", "!", gl, *sink]
    raise ValueError(pair)


def _cpu_seconds(pid: int) -> float:
    """User plus system time of a live process, from /proc."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / _TICKS


def measure_pair(pair: str, width: int, height: int, seconds: float, env: dict[str, str]) -> GstPairFigures:
    frame_bytes = width * height * 4
    with tempfile.TemporaryDirectory() as scratch:
        where = (str(Path(scratch) / "socket") if pair.startswith("shm")
                 else "bench-gst-" + uuid.uuid4().hex[:8])
        producer_tokens, consumer_tokens = pipelines(pair, width, height, where)
        errors = tempfile.TemporaryFile()
        # A consumer with a source of its own (the GL source alone) runs without one.
        producer = (subprocess.Popen(["gst-launch-1.0", "-q", *producer_tokens], env=env,
                                     stdout=subprocess.DEVNULL, stderr=errors) if producer_tokens else None)
        if pair.startswith("shm"):
            # shmsrc gives up at once on a socket not made yet.
            deadline = time.monotonic() + FIRST_FRAME_TIMEOUT_S
            while (not Path(where).exists() and producer is not None and producer.poll() is None
                   and time.monotonic() < deadline):
                time.sleep(0.02)
        line_buffered = ["stdbuf", "-oL"] if shutil.which("stdbuf") else []
        consumer = subprocess.Popen([*line_buffered, "gst-launch-1.0", "-v", *consumer_tokens], env=env,
                                    stdout=subprocess.PIPE, stderr=errors, text=True)
        sizes: list[int] = []
        first = threading.Event()

        def read() -> None:
            assert consumer.stdout is not None
            for line in consumer.stdout:
                found = _BUFFER_LINE.search(line)
                if found:
                    sizes.append(int(found[1]))
                    first.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            if not first.wait(FIRST_FRAME_TIMEOUT_S):
                errors.seek(0)
                tail = errors.read().decode(errors="replace").strip().splitlines()[-3:]
                return GstPairFigures(pair, error="no frame arrived: " + " / ".join(tail))
            processes = [p for p in (producer, consumer) if p is not None]
            cpu_start = sum(_cpu_seconds(p.pid) for p in processes)
            start, frames_start = time.monotonic(), len(sizes)
            time.sleep(seconds)
            cpu_end = sum(_cpu_seconds(p.pid) for p in processes)
            elapsed, frames_end = time.monotonic() - start, len(sizes)
        finally:
            stop(consumer)
            if producer is not None:
                stop(producer)
            reader.join(timeout=10)
    window = sizes[frames_start:frames_end]
    frames = len(window)
    if frames == 0:
        return GstPairFigures(pair, frames=0, error="no frame in the measured window")
    return GstPairFigures(pair, frames=frames, fps=frames / elapsed,
                       cpu_ms_per_frame=(cpu_end - cpu_start) * 1000 / frames,
                       whole_frames=sum(1 for size in window if size == frame_bytes))


def measure(sizes: list[tuple[int, int]], seconds: float, step=lambda label: None) -> GstreamerResults:
    env = environment()
    results = GstreamerResults(seconds=seconds)
    reason = unavailable(env)
    if reason:
        results.error = reason
        return results
    for width, height in sizes:
        entry = GstSizeFigures(width, height)
        for pair in PAIRS:
            step(f"GStreamer: {pair} at {width}x{height}")
            entry.pairs[pair] = measure_pair(pair, width, height, seconds, env)
        results.sizes.append(entry)
    return results


def parse_sizes(text: str) -> list[tuple[int, int]]:
    sizes = []
    for item in text.split(","):
        found = re.fullmatch(r"(\d+)x(\d+)", item.strip())
        if not found or int(found[1]) < 1 or int(found[2]) < 1:
            raise ValueError(f"{item!r} is not a size WIDTHxHEIGHT")
        sizes.append((int(found[1]), int(found[2])))
    return sizes
