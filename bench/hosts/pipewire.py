"""The PipeWire row group: vemo senders into the PipeWire graph and PipeWire
nodes into vemo, against PipeWire's and GStreamer's own ways, in a private
PipeWire daemon (its own XDG_RUNTIME_DIR, WirePlumber under dbus-run-session).

    publish, vemo-pipewire     vemo producer -> vemo-pipewire publish -> pipewiresrc consumer
    publish, pipewiresink      videotestsrc ! pipewiresink -> pipewiresrc consumer   (PipeWire's own path)
    publish, vemosrc           vemo producer -> vemosrc ! pipewiresink -> pipewiresrc consumer
    receive, vemo-pipewire     videotestsrc ! pipewiresink -> vemo-pipewire receive -> vemo consumer
    receive, pipewiresrc       videotestsrc ! pipewiresink -> pipewiresrc ! vemosink -> vemo consumer

Like for like: every producer drives the graph (pipewiresink in mode=provide
drives its node's cycles, as vemo-pipewire's node does), and every path is
measured twice, paced at one rate that all reach (60 fps up to 1080p, 30
above) and unpaced, as fast as it goes (the receive paths: see _pace).
Each producer fills every frame where its next hop reads it (videotestsrc
into pipewiresink's buffers, the vemo producer into its slot) and stamps it
with its number and CLOCK_MONOTONIC time; each consumer reads the stamp
back from the pixels (pipewire_stamp.c, pipewire_vemo_ends.py). Latency is the consumer's clock
less the stamp, the same way on every path.

CPU per frame is that of four roles, counted on every path, divided by the
frames the consumer took in the window: the producer, the bridge into the
graph (a process of its own, or none where the producer's own sink is the
bridge), the consumer, and the daemon (pipewire, WirePlumber and its bus).

A path that cannot run here is a row with its reason, not an error of the run.
"""
from __future__ import annotations

import contextlib
import glob
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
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
ROLES = ("producer", "bridge", "consumer", "daemon")
FIRST_FRAME_TIMEOUT_S = 15.0
SETTLE_S = 0.5  # the first frames carry the negotiation
_TICKS = os.sysconf("SC_CLK_TCK")
_LINE = re.compile(r"^(\d+) (\d+) (\d+) (\d+)$")


def paced_rate(width: int, height: int) -> int:
    """A rate every path reaches at this size on this machine."""
    return 60 if width * height <= 1920 * 1080 else 30


@dataclass
class PathFigures:
    path: str
    paced_fps: int | None = None  # None: unpaced
    frames: int = 0
    fps: float | None = None
    cpu_ms_per_frame: float | None = None
    cpu_ms_by_role: dict[str, float] = field(default_factory=dict)
    latency_ms_median: float | None = None
    latency_ms_p90: float | None = None
    error: str | None = None


@dataclass
class SizeFigures:
    width: int
    height: int
    memcpy_ms: float | None = None  # both ends in the cache
    memcpy_cold_ms: float | None = None  # neither: a copy between processes
    # "paced" and "unpaced", each path -> figures
    paths: dict[str, dict[str, PathFigures]] = field(default_factory=dict)


@dataclass
class PipewireResults:
    seconds: float
    sizes: list[SizeFigures] = field(default_factory=list)
    error: str | None = None


PACINGS = ("paced", "unpaced")


def steps(sizes: list[tuple[int, int]]) -> int:
    return len(sizes) * len(PATHS) * len(PACINGS)


def _group_cpu_seconds(pgid: int) -> float:
    """CPU of every process in the group: a role may be more than one
    process (dbus-run-session, its bus and WirePlumber)."""
    total = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            fields = Path(entry.path, "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:
            total += int(fields[11]) + int(fields[12])
    return total / _TICKS


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGINT)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def _tool(name: str) -> str | None:
    chosen = os.environ.get("VEMO_BENCH_" + name.upper().replace("-", "_"))  # another build, to compare
    if chosen:
        return chosen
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
        # Run alone (not inside `python -m bench`, whose namespace it then
        # shares), it makes a namespace of its own and removes it at close.
        self._own_namespace = None if "SPOUT_NAMESPACE" in self.env else "benchpw" + uuid.uuid4().hex[:8]
        if self._own_namespace:
            self.env["SPOUT_NAMESPACE"] = self._own_namespace
        plugin = REPO_ROOT / "build" / "dev" / "plugins" / "gstreamer"
        if plugin.is_dir():
            self.env.setdefault("GST_PLUGIN_PATH", str(plugin))
        self.env["PYTHONPATH"] = os.pathsep.join(p for p in (str(REPO_ROOT), self.env.get("PYTHONPATH")) if p)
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

    def cpu_seconds(self) -> float:
        return sum(_group_cpu_seconds(p.pid) for p in self.processes)

    def close(self) -> None:
        for process in reversed(self.processes):
            _stop(process)
        shutil.rmtree(self.runtime_dir, ignore_errors=True)
        if self._own_namespace:
            for path in glob.glob(f"/dev/shm/spout-{os.geteuid()}-{self._own_namespace}-*"):
                with contextlib.suppress(OSError):
                    os.unlink(path)


def _memcpy_ms(frame_bytes: int) -> tuple[float, float]:
    """One frame's memcpy: with both ends in the cache (the same two buffers
    again and again), and cold, as between processes (buffers rotated
    through more memory than the last-level cache holds)."""
    import numpy as np

    pairs = max(2, -(-(96 << 20) // frame_bytes))
    sources = [np.ones(frame_bytes, np.uint8) for _ in range(pairs)]
    targets = [np.zeros(frame_bytes, np.uint8) for _ in range(pairs)]
    hot, cold = [], []
    for round_ in range(3 * pairs):
        index = round_ % pairs
        start = time.perf_counter()
        np.copyto(targets[index], sources[index])
        cold.append((time.perf_counter() - start) * 1000)
    for _ in range(15):
        start = time.perf_counter()
        np.copyto(targets[0], sources[0])
        hot.append((time.perf_counter() - start) * 1000)
    return statistics.median(hot), statistics.median(cold[pairs:])


def _build_stamp_tool(directory: str) -> str:
    """pipewire_stamp.c, compiled against this machine's GStreamer."""
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gstreamer-1.0"], capture_output=True, text=True,
                           check=True).stdout.split()
    program = os.path.join(directory, "pipewire_stamp")
    subprocess.run(["cc", "-O2", "-o", program, str(Path(__file__).with_name("pipewire_stamp.c")), *flags],
                   check=True, capture_output=True)
    return program


def _sink_tokens(node: str) -> list[str]:
    # mode=provide: the sink's node drives its own cycles, one per frame, as
    # vemo-pipewire's does; without it the graph runs at the dummy driver's
    # quantum (about 47 cycles a second) and frames queue behind it.
    props = f'"props,media.class=Video/Source,node.name={node}"'
    return ["pipewiresink", "mode=provide", f"stream-properties={props}"]


def _commands(path: str, width: int, height: int, fps: int, stamp_tool: str) -> tuple[list[str], list[str] | None,
                                                                                       list[str], str | None]:
    """The producer, the bridge (None: the producer's own sink), the consumer,
    and the node to wait for before the consumer starts."""
    name = "bench-pw-" + uuid.uuid4().hex[:8]
    node = "bench.gst." + uuid.uuid4().hex[:8]
    vemo_end = [sys.executable, "-m", "bench.hosts.pipewire_vemo_ends"]
    size = [str(width), str(height), str(fps)]
    gst_producer = [stamp_tool, "produce", *size, *_sink_tokens(node)]
    if path == "publish, vemo-pipewire":
        node = "vemo." + name
        return ([*vemo_end, "produce", name, *size], [str(_tool("vemo-pipewire")), "publish", name],
                [stamp_tool, "consume", "pipewiresrc", f"target-object={node}"], node)
    if path == "publish, pipewiresink":
        return gst_producer, None, [stamp_tool, "consume", "pipewiresrc", f"target-object={node}"], node
    if path == "publish, vemosrc":
        return ([*vemo_end, "produce", name, *size],
                ["gst-launch-1.0", "-q", "vemosrc", f"sender-name={name}", "!", "video/x-raw,format=RGBA", "!",
                 *_sink_tokens(node), "sync=false"],
                [stamp_tool, "consume", "pipewiresrc", f"target-object={node}"], node)
    if path == "receive, vemo-pipewire":
        bridge = [str(_tool("vemo-pipewire")), "receive", node, "--as", name]
    else:
        bridge = ["gst-launch-1.0", "-q", "pipewiresrc", f"target-object={node}", "!", "video/x-raw,format=RGBA", "!",
                  "vemosink", f"sender-name={name}", "sync=false"]
    return gst_producer, bridge, [*vemo_end, "consume", name], None


def _run(path: str, width: int, height: int, fps: int, seconds: float, daemon: _Daemon,
         stamp_tool: str) -> PathFigures:
    producer_argv, bridge_argv, consumer_argv, node = _commands(path, width, height, fps, stamp_tool)
    figures = PathFigures(path, paced_fps=fps or None)
    started: list[subprocess.Popen] = []
    reader = None
    try:
        producer = daemon._start(producer_argv)
        started.append(producer)
        if path.startswith("receive"):  # the node is the producer's
            deadline = time.monotonic() + FIRST_FRAME_TIMEOUT_S
            while not daemon.has_node(_node_of(producer_argv)) and time.monotonic() < deadline:
                time.sleep(0.1)
        bridge = daemon._start(bridge_argv) if bridge_argv else None
        if bridge:
            started.append(bridge)
        if node:
            deadline = time.monotonic() + FIRST_FRAME_TIMEOUT_S
            while not daemon.has_node(node) and time.monotonic() < deadline:
                time.sleep(0.1)
        consumer = daemon._start(consumer_argv, stdout=subprocess.PIPE, text=True)
        started.append(consumer)
        arrivals: list[tuple[int, int, int]] = []  # (arrival ns, number, stamp ns)
        first = threading.Event()
        frame_bytes = width * height * 4

        def read() -> None:
            assert consumer.stdout is not None
            for line in consumer.stdout:
                found = _LINE.match(line.strip())
                if found and int(found[4]) == frame_bytes:
                    arrivals.append((int(found[3]), int(found[1]), int(found[2])))
                    first.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        if not first.wait(FIRST_FRAME_TIMEOUT_S):
            figures.error = "no frame reached the consumer"
            return figures
        time.sleep(SETTLE_S)
        groups = {"producer": [producer], "bridge": [bridge] if bridge else [], "consumer": [consumer]}

        def sample() -> dict[str, float]:
            cpu = {role: sum(_group_cpu_seconds(p.pid) for p in ps) for role, ps in groups.items()}
            cpu["daemon"] = daemon.cpu_seconds()
            return cpu

        before, start_ns = sample(), time.monotonic_ns()
        time.sleep(seconds)
        after, end_ns = sample(), time.monotonic_ns()
    finally:
        for process in reversed(started):
            _stop(process)
        if reader is not None:
            reader.join(timeout=10)  # the lines still in the pipe
    window = [a for a in arrivals if start_ns <= a[0] <= end_ns]
    if not window:
        figures.error = "no frame in the measured window"
        return figures
    frames = len(window)
    figures.frames = frames
    figures.fps = frames * 1e9 / (end_ns - start_ns)
    figures.cpu_ms_by_role = {role: (after[role] - before[role]) * 1000 / frames for role in ROLES}
    figures.cpu_ms_per_frame = sum(figures.cpu_ms_by_role.values())
    latencies = sorted((at - stamped) / 1e6 for at, _, stamped in window)
    figures.latency_ms_median = statistics.median(latencies)
    figures.latency_ms_p90 = latencies[int(len(latencies) * 0.9)]
    return figures


def _node_of(producer_argv: list[str]) -> str:
    return next(t for t in producer_argv if "node.name=" in t).split("node.name=")[1].rstrip('"')


def unavailable() -> str | None:
    for tool in ("pipewire", "wireplumber", "dbus-run-session", "pw-dump", "gst-launch-1.0", "cc", "pkg-config"):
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
        try:
            stamp_tool = _build_stamp_tool(daemon.runtime_dir)
        except subprocess.CalledProcessError as failure:
            results.error = f"cannot build pipewire_stamp (GStreamer development files?): {failure.stderr}"
            return results
        for width, height in sizes:
            hot, cold = _memcpy_ms(width * height * 4)
            entry = SizeFigures(width, height, memcpy_ms=hot, memcpy_cold_ms=cold)
            for pacing in PACINGS:
                rows = entry.paths.setdefault(pacing, {})
                for path in PATHS:
                    fps = _pace(path, pacing, width, height)
                    step(f"PipeWire: {path} at {width}x{height}, {pacing}")
                    try:
                        rows[path] = _run(path, width, height, fps, seconds, daemon, stamp_tool)
                    except Exception as failure:  # a path that breaks is a row with its reason
                        rows[path] = PathFigures(path, paced_fps=fps or None,
                                                 error=f"{type(failure).__name__}: {failure}")
            results.sizes.append(entry)
    finally:
        daemon.close()
    return results


def _pace(path: str, pacing: str, width: int, height: int) -> int:
    """The producer's rate; 0 for as fast as it can. pipewiresink (mode=provide)
    stops for good, here, once frames come faster than its consumer takes them
    (a frame every cycle it cannot start): a copying consumer, as the receive
    paths' bridges are, stalls it within frames, and four times the paced
    rate stalled it too. Those paths' maximum is therefore a ceiling: a
    live producer at twice the paced rate."""
    if pacing == "paced":
        return paced_rate(width, height)
    return 2 * paced_rate(width, height) if path in RECEIVE_PATHS else 0


def _measured(figures: PathFigures | None) -> tuple[float, float, float | None] | None:
    """A row's rate, CPU per frame and median latency, where it was measured."""
    if figures is None or figures.error or not figures.fps or figures.cpu_ms_per_frame is None:
        return None
    return figures.fps, figures.cpu_ms_per_frame, figures.latency_ms_median


def goal_verdicts(size: SizeFigures, pacing: str) -> list[str]:
    """Each vemo-pipewire row against the reference at the same pacing: at
    least 0.9x its rate, at no more CPU per frame, with a latency of at most
    the reference's plus one frame copy (cold: the copy's source was written
    by another process, and its target is read by one)."""
    rows = size.paths.get(pacing, {})
    reference = _measured(rows.get(REFERENCE))
    if reference is None:
        return ["no reference measured here"]
    ref_fps, ref_cpu, ref_latency = reference
    verdicts = []
    for path in ("publish, vemo-pipewire", "receive, vemo-pipewire"):
        measured = _measured(rows.get(path))
        if measured is None:
            verdicts.append(f"{path}: not measured")
            continue
        fps, cpu_ms, latency = measured
        rate = fps / ref_fps
        label = path
        if pacing == "unpaced" and path in RECEIVE_PATHS:
            label += f" (its producer at most {rows[path].paced_fps} fps)"
        verdict = f"{label}: {rate:.2f}x the reference's rate ({'met' if rate >= 0.9 else 'missed'}), "
        if ref_cpu > 0:
            cpu = cpu_ms / ref_cpu
            verdict += f"{cpu:.2f}x its CPU per frame ({'met' if cpu <= 1.0 else 'missed'})"
        else:  # /proc counts CPU in clock ticks: a short run of small frames may show none
            verdict += "CPU too little to compare"
        if latency is not None and ref_latency is not None and size.memcpy_cold_ms:
            bound = ref_latency + size.memcpy_cold_ms
            verdict += f", latency {latency:.2f} ms against {bound:.2f} ({'met' if latency <= bound else 'missed'})"
        verdicts.append(verdict)
    return verdicts


def _cell(value: float | None, digits: int = 1) -> str:
    return "-" if value is None else f"{value:.{digits}f}"


def table(results: PipewireResults) -> str:
    """The row group as text, with each path's rate and CPU against the
    reference measured in the same run, where that ran."""
    lines = [f"PipeWire ({results.seconds:g} s a path; private daemon; CPU ms/frame of producer+bridge+consumer+"
             "daemon)"]
    if results.error:
        return lines[0] + f": not measured: {results.error}"
    header = (f"{'size':<10} {'pace':>6} {'path':<24} {'fps':>7} {'CPU ms/frame':>12} "
              f"{'prod/bridge/cons/daemon':>24} {'latency ms med/p90':>19} {'x ref fps':>9}")
    lines.append(header)
    for size in results.sizes:
        label = f"{size.width}x{size.height}"
        for pacing in PACINGS:
            rows = size.paths.get(pacing, {})
            reference = _measured(rows.get(REFERENCE))
            ref_fps = reference[0] if reference else None
            for path in PATHS:
                figures = rows.get(path)
                if figures is None:
                    continue
                pace = ("max" if pacing == "unpaced" else "") + (f"{figures.paced_fps}" if figures.paced_fps else "")
                if figures.error:
                    lines.append(f"{label:<10} {pace:>6} {path:<24} not measured: {figures.error}")
                    continue
                ratio = _cell(figures.fps / ref_fps, 2) if ref_fps and figures.fps else "-"
                latency = f"{_cell(figures.latency_ms_median, 2)}/{_cell(figures.latency_ms_p90, 2)}"
                roles = "/".join(_cell(figures.cpu_ms_by_role.get(role), 2) for role in ROLES)
                lines.append(f"{label:<10} {pace:>6} {path:<24} {_cell(figures.fps):>7} "
                             f"{_cell(figures.cpu_ms_per_frame, 2):>12} {roles:>24} {latency:>19} {ratio:>9}")
            lines.extend(f"{'':<10} {'':>6} goal: {verdict}" for verdict in goal_verdicts(size, pacing))
        lines.append(f"{'':<10} {'':>6} one frame memcpy: {_cell(size.memcpy_ms, 2)} ms in cache, "
                     f"{_cell(size.memcpy_cold_ms, 2)} ms cold")
    return "\n".join(lines)


def write_json(results: PipewireResults, path: Path) -> None:
    path.write_text(json.dumps(asdict(results), indent=2) + "\n")
