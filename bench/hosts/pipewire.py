"""The PipeWire row group: vemo senders into the PipeWire graph and PipeWire
nodes into vemo, against PipeWire's and GStreamer's own ways, in a private
PipeWire daemon (its own XDG_RUNTIME_DIR, WirePlumber under dbus-run-session).

    publish, vemo-pipewire     vemo ImageSender -> vemo-pipewire publish -> pipewiresrc ! fakesink
    publish, pipewiresink      videotestsrc ! pipewiresink -> pipewiresrc ! fakesink  (PipeWire's own path)
    publish, vemosrc           vemosrc ! pipewiresink -> pipewiresrc ! fakesink       (the GStreamer way)
    receive, vemo-pipewire     videotestsrc ! pipewiresink -> vemo-pipewire receive -> vemo ImageReceiver
    receive, pipewiresrc       videotestsrc ! pipewiresink -> pipewiresrc ! vemosink -> vemo ImageReceiver

Frames go as fast as they can (no clock sync); the window opens at the first
frame taken. CPU per frame is that of every process between the frame's
maker and its taker (maker included, the measuring process excluded),
divided by the frames taken. Latency is from the vemo publish to the taker:
for the publish rows, from ImageSender.send returning to the line fakesink
prints for that frame (pipewiresrc keeps the header's seq, the vemo frame
number, as the buffer offset); for the receive rows, from vemo-pipewire's
publish to the ImageReceiver's wake-up.

A path that cannot run here is a row with its reason, not an error of the run.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time
import uuid
from dataclasses import asdict, dataclass, field
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
PUBLISH_PATHS = ("publish, vemo-pipewire", "publish, pipewiresink", "publish, vemosrc")
RECEIVE_PATHS = ("receive, vemo-pipewire", "receive, pipewiresrc")
PATHS = PUBLISH_PATHS + RECEIVE_PATHS
REFERENCE = "publish, pipewiresink"
FIRST_FRAME_TIMEOUT_S = 15.0
_CHAIN = re.compile(r"fakesink0: last-message = chain.*?\((\d+) bytes.*?offset: (-?\d+)")
_TICKS = os.sysconf("SC_CLK_TCK")


@dataclass
class PathFigures:
    path: str
    frames: int = 0
    fps: float | None = None
    cpu_ms_per_frame: float | None = None
    latency_ms_median: float | None = None
    latency_ms_p90: float | None = None
    error: str | None = None


@dataclass
class SizeFigures:
    width: int
    height: int
    memcpy_ms: float | None = None
    paths: dict[str, PathFigures] = field(default_factory=dict)


@dataclass
class PipewireResults:
    seconds: float
    sizes: list[SizeFigures] = field(default_factory=list)
    error: str | None = None


def steps(sizes: list[tuple[int, int]]) -> int:
    return len(sizes) * len(PATHS)


def _cpu_seconds(pid: int) -> float:
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / _TICKS


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGINT)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def _tool(name: str) -> str | None:
    import sys

    beside = Path(sys.executable).parent / name
    if beside.exists():
        return str(beside)
    built = REPO_ROOT / "build" / "dev" / "plugins" / "pipewire" / name
    return str(built) if built.exists() else shutil.which(name)


class _Daemon:
    """pipewire and WirePlumber in a runtime directory of their own."""

    def __init__(self) -> None:
        self.runtime_dir = tempfile.mkdtemp(prefix="vemo-pwb-", dir="/tmp")
        os.chmod(self.runtime_dir, 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")}
        self.env["XDG_RUNTIME_DIR"] = self.runtime_dir
        self.env.setdefault("GST_GL_WINDOW", "egl-device")
        self.env.setdefault("GST_GL_PLATFORM", "egl")
        self.processes = [self._start(["pipewire"])]
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.runtime_dir, "pipewire-0")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.processes.append(self._start(["dbus-run-session", "--", "wireplumber"]))
        while time.monotonic() < deadline + 10 and self._clients("WirePlumber") < 2:
            time.sleep(0.1)

    def _start(self, argv: list[str], stdout=subprocess.DEVNULL, text: bool = False) -> subprocess.Popen:
        return subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.DEVNULL, start_new_session=True, text=text)

    def _clients(self, prefix: str) -> int:
        done = subprocess.run(["pw-dump", "--no-colors"], env=self.env, capture_output=True, text=True, timeout=20)
        try:
            objects = json.loads(done.stdout or "[]")
        except json.JSONDecodeError:
            return 0
        return sum(1 for o in objects if o.get("type", "").endswith("Client")
                   and ((o.get("info") or {}).get("props") or {}).get("application.name", "").startswith(prefix))

    def has_node(self, name: str) -> bool:
        done = subprocess.run(["pw-dump", "--no-colors"], env=self.env, capture_output=True, text=True, timeout=20)
        return f'"node.name": "{name}"' in done.stdout

    def close(self) -> None:
        for process in reversed(self.processes):
            _stop(process)
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


def _memcpy_ms(frame_bytes: int) -> float:
    import numpy as np

    source = np.ones(frame_bytes, np.uint8)
    target = np.empty_like(source)
    times = []
    for _ in range(15):
        start = time.perf_counter()
        np.copyto(target, source)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def _source_tokens(width: int, height: int, node: str) -> list[str]:
    caps = f"video/x-raw,format=RGBA,width={width},height={height},framerate=1000/1"
    props = f'"props,media.class=Video/Source,node.name={node}"'
    return ["videotestsrc", "pattern=solid-color", "!", caps, "!", "pipewiresink", "sync=false",
            f"stream-properties={props}"]


def _figures(path: str, arrivals: list[float], latencies: list[float], cpu: float, elapsed: float) -> PathFigures:
    frames = len(arrivals)
    if frames == 0:
        return PathFigures(path, error="no frame in the measured window")
    ordered = sorted(latencies)
    return PathFigures(path, frames=frames, fps=frames / elapsed, cpu_ms_per_frame=cpu * 1000 / frames,
                       latency_ms_median=statistics.median(ordered) if ordered else None,
                       latency_ms_p90=ordered[int(len(ordered) * 0.9)] if ordered else None)


def _publish(path: str, width: int, height: int, seconds: float, daemon: _Daemon) -> PathFigures:
    """A maker, a bridge into the graph, and pipewiresrc ! fakesink."""
    import numpy as np
    import vemo

    name = "bench-pw-" + uuid.uuid4().hex[:8]
    node = "vemo." + name if path == "publish, vemo-pipewire" else "bench.gst." + uuid.uuid4().hex[:8]
    makers: list[subprocess.Popen] = []
    sent: dict[int, float] = {}
    stop = threading.Event()
    sender_thread = None
    if path != "publish, pipewiresink":
        image = np.full((height, width, 4), 128, np.uint8)

        def send() -> None:
            with vemo.ImageSender(name) as sender:
                sender.send(image)
                # Frame numbers grow by one a frame: the first one, asked once, numbers the rest.
                with vemo.ImageReceiver(name) as probe:
                    probe.receive(timeout=5.0)
                    number = probe.frame_number
                sent[number] = time.monotonic()
                while not stop.is_set():
                    sender.send(image)
                    number += 1
                    sent[number] = time.monotonic()

        sender_thread = threading.Thread(target=send, daemon=True)
        sender_thread.start()
    if path == "publish, vemo-pipewire":
        makers.append(daemon._start([str(_tool("vemo-pipewire")), "publish", name]))
    elif path == "publish, pipewiresink":
        makers.append(daemon._start(["gst-launch-1.0", "-q", *_source_tokens(width, height, node)]))
    else:
        props = f'"props,media.class=Video/Source,node.name={node}"'
        makers.append(daemon._start(["gst-launch-1.0", "-q", "vemosrc", f"sender-name={name}", "!",
                                     "video/x-raw,format=RGBA", "!", "pipewiresink", "sync=false",
                                     f"stream-properties={props}"]))
    deadline = time.monotonic() + FIRST_FRAME_TIMEOUT_S
    while not daemon.has_node(node) and time.monotonic() < deadline:
        time.sleep(0.1)
    line_buffered = ["stdbuf", "-oL"] if shutil.which("stdbuf") else []
    consumer = daemon._start([*line_buffered, "gst-launch-1.0", "-v", "pipewiresrc", f"target-object={node}", "!",
                              "video/x-raw,format=RGBA", "!", "fakesink", "sync=false", "silent=false"],
                             stdout=subprocess.PIPE, text=True)
    arrivals: list[tuple[float, int]] = []
    first = threading.Event()

    def read() -> None:
        assert consumer.stdout is not None
        for line in consumer.stdout:
            found = _CHAIN.search(line)
            if found and int(found[1]) == width * height * 4:
                arrivals.append((time.monotonic(), int(found[2])))
                first.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        if not first.wait(FIRST_FRAME_TIMEOUT_S):
            return PathFigures(path, error="no frame reached pipewiresrc")
        processes = [*makers, consumer]
        cpu_start = sum(_cpu_seconds(p.pid) for p in processes)
        start, index = time.monotonic(), len(arrivals)
        time.sleep(seconds)
        cpu = sum(_cpu_seconds(p.pid) for p in processes) - cpu_start
        elapsed, window = time.monotonic() - start, arrivals[index:]
    finally:
        stop.set()
        _stop(consumer)
        for maker in makers:
            _stop(maker)
        reader.join(timeout=10)
        if sender_thread:
            sender_thread.join(timeout=10)
    # The sending thread runs in this process, whose CPU is not counted; it
    # is the same ImageSender for both vemo rows.
    latencies = [(at - sent[number]) * 1000 for at, number in window if number in sent]
    return _figures(path, [at for at, _ in window], latencies, cpu, elapsed)


def _receive(path: str, width: int, height: int, seconds: float, daemon: _Daemon) -> PathFigures:
    """videotestsrc ! pipewiresink, a bridge into vemo, and a vemo ImageReceiver here."""
    import vemo

    node = "bench.gst." + uuid.uuid4().hex[:8]
    name = "bench-pw-in-" + uuid.uuid4().hex[:8]
    makers = [daemon._start(["gst-launch-1.0", "-q", *_source_tokens(width, height, node)])]
    try:
        deadline = time.monotonic() + FIRST_FRAME_TIMEOUT_S
        while not daemon.has_node(node) and time.monotonic() < deadline:
            time.sleep(0.1)
        if path == "receive, vemo-pipewire":
            tool = _tool("vemo-pipewire")
            if tool is None:
                return PathFigures(path, error="vemo-pipewire is not built")
            makers.append(daemon._start([tool, "receive", node, "--as", name]))
        else:
            makers.append(daemon._start(["gst-launch-1.0", "-q", "pipewiresrc", f"target-object={node}", "!",
                                         "video/x-raw,format=RGBA", "!", "vemosink", f"sender-name={name}",
                                         "sync=false"]))
        with vemo.ImageReceiver(name) as receiver:
            if receiver.receive(timeout=FIRST_FRAME_TIMEOUT_S) is None:
                return PathFigures(path, error="no frame reached the vemo receiver")
            out = None
            cpu_start = sum(_cpu_seconds(p.pid) for p in makers)
            start = time.monotonic()
            arrivals, latencies = [], []
            while time.monotonic() - start < seconds:
                got = receiver.receive(out, timeout=1.0)
                if got is None:
                    continue
                out = got
                now_ns = time.monotonic_ns()
                arrivals.append(now_ns / 1e9)
                latencies.append((now_ns - receiver.publish_time_ns) / 1e6)
            cpu = sum(_cpu_seconds(p.pid) for p in makers) - cpu_start
            elapsed = time.monotonic() - start
        return _figures(path, arrivals, latencies, cpu, elapsed)
    finally:
        for maker in makers:
            _stop(maker)


def unavailable() -> str | None:
    for tool in ("pipewire", "wireplumber", "dbus-run-session", "pw-dump", "gst-launch-1.0"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if _tool("vemo-pipewire") is None:
        return "vemo-pipewire is not built (libpipewire-0.3-dev missing at build time?)"
    return None


def measure(sizes: list[tuple[int, int]], seconds: float, step=lambda label: None) -> PipewireResults:
    results = PipewireResults(seconds=seconds)
    results.error = unavailable()
    if results.error:
        return results
    daemon = _Daemon()
    try:
        for width, height in sizes:
            entry = SizeFigures(width, height, memcpy_ms=_memcpy_ms(width * height * 4))
            for path in PATHS:
                step(f"PipeWire: {path} at {width}x{height}")
                run = _publish if path in PUBLISH_PATHS else _receive
                try:
                    entry.paths[path] = run(path, width, height, seconds, daemon)
                except Exception as failure:  # a path that breaks is a row with its reason
                    entry.paths[path] = PathFigures(path, error=f"{type(failure).__name__}: {failure}")
            results.sizes.append(entry)
    finally:
        daemon.close()
    return results


def goal_verdicts(size: SizeFigures) -> list[str]:
    """Each vemo-pipewire row against the reference path: at least 0.9x its
    rate, at no more CPU per frame. (The reference has no vemo publish to
    time its latency from; the vemo rows' latency is shown against one
    frame copy instead.)"""
    reference = size.paths.get(REFERENCE)
    if reference is None or reference.error or not reference.fps or reference.cpu_ms_per_frame is None:
        return ["no reference measured here"]
    verdicts = []
    for path in ("publish, vemo-pipewire", "receive, vemo-pipewire"):
        figures = size.paths.get(path)
        if figures is None or figures.error or not figures.fps or figures.cpu_ms_per_frame is None:
            verdicts.append(f"{path}: not measured")
            continue
        rate = figures.fps / reference.fps
        verdict = f"{path}: {rate:.2f}x the reference's rate ({'met' if rate >= 0.9 else 'missed'}), "
        if reference.cpu_ms_per_frame > 0:
            cpu = figures.cpu_ms_per_frame / reference.cpu_ms_per_frame
            verdict += f"{cpu:.2f}x its CPU per frame ({'met' if cpu <= 1.0 else 'missed'})"
        else:  # /proc counts CPU in clock ticks: a short run of small frames may show none
            verdict += "CPU too little to compare"
        verdicts.append(verdict)
    return verdicts


def _cell(value: float | None, digits: int = 1) -> str:
    return "-" if value is None else f"{value:.{digits}f}"


def table(results: PipewireResults) -> str:
    """The row group as text, with each path's rate and CPU against the
    reference measured in the same run, where that ran."""
    lines = [f"PipeWire ({results.seconds:g} s a path; private daemon)"]
    if results.error:
        return lines[0] + f": not measured: {results.error}"
    header = f"{'size':<10} {'path':<24} {'fps':>8} {'CPU ms/frame':>13} {'latency ms med/p90':>19} {'x ref fps':>9}"
    lines.append(header)
    for size in results.sizes:
        reference = size.paths.get(REFERENCE)
        ref_fps = reference.fps if reference and not reference.error else None
        for path in PATHS:
            figures = size.paths[path]
            label = f"{size.width}x{size.height}"
            if figures.error:
                lines.append(f"{label:<10} {path:<24} {'not measured: ' + figures.error}")
                continue
            ratio = _cell(figures.fps / ref_fps, 2) if ref_fps and figures.fps else "-"
            latency = f"{_cell(figures.latency_ms_median, 2)}/{_cell(figures.latency_ms_p90, 2)}"
            lines.append(f"{label:<10} {path:<24} {_cell(figures.fps):>8} {_cell(figures.cpu_ms_per_frame, 2):>13} "
                         f"{latency:>19} {ratio:>9}")
        lines.append(f"{'':<10} {'one frame memcpy (ms)':<24} {_cell(size.memcpy_ms, 2):>8}")
        lines.extend(f"{'':<10} goal: {verdict}" for verdict in goal_verdicts(size))
    return "\n".join(lines)


def write_json(results: PipewireResults, path: Path) -> None:
    path.write_text(json.dumps(asdict(results), indent=2) + "\n")
