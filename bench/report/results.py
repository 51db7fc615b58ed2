"""What one run measured, as typed records.

Every figure the table, the goals, the chart and results.json show is a
field here, so a renamed or missing figure is an AttributeError at the line
that reads it rather than a quiet "-" in the table. A figure that a run did
not measure is None; a measurement that failed carries its error instead of
its figures.
"""
from __future__ import annotations

import dataclasses
import json
from dataclasses import dataclass, field
from pathlib import Path


@dataclass(frozen=True)
class Summary:
    """Median and spread of per-frame samples."""
    median: float
    p10: float
    p90: float
    mean: float
    n: int


@dataclass(frozen=True)
class CallFigures:
    """Per-call cost of one path, both sides in the benchmark's process."""
    memcpy_ms: Summary | None
    shm_memcpy_ms: Summary | None
    send_ms: Summary | None
    receive_ms: Summary | None
    # Only the module reports its own figures; the usual way has none.
    send_reported_ms: Summary | None
    receive_reported_ms: Summary | None
    wrong_frames: int
    error: str | None


@dataclass(frozen=True)
class RoundRate:
    send_rate_fps: float | None
    delivered_fps: float | None


@dataclass(frozen=True)
class RssGrowth:
    baseline_bytes: int
    final_bytes: int
    peak_bytes: int
    growth_bytes: int
    frames_observed: int
    growth_bytes_per_frame: float | None


@dataclass(frozen=True)
class StreamFigures:
    """One path streaming between two processes, over all its rounds."""
    rounds: list[RoundRate]
    frames_sent: int
    frames_delivered: int
    torn_frames: int
    corrupt_frames: int
    repeated_frames: int
    receive_failures: int
    torn_after_failed_receive: int
    receiver_error: str | None
    send_rate_fps: float | None
    delivered_fps: float | None
    latency_ms: Summary | None
    send_ms: Summary | None
    receive_ms: Summary | None
    send_reported_ms: Summary | None
    receive_reported_ms: Summary | None
    sender_cpu_ms_per_frame: float | None
    receiver_cpu_ms_per_frame: float | None
    sender_rss: RssGrowth | None
    receiver_rss: RssGrowth | None

    @property
    def torn_seen(self) -> int:
        """Torn frames a user would have seen: a failed receive that leaves
        the texture torn shows one just the same."""
        return self.torn_frames + self.torn_after_failed_receive


@dataclass(frozen=True)
class Ratios:
    """Each path against the copies timed between its own calls."""
    send_over_memcpy: float | None
    receive_over_memcpy: float | None
    send_over_shm_memcpy: float | None
    e2e_send_over_memcpy: float | None
    e2e_receive_over_memcpy: float | None
    usual_send_over_memcpy: float | None
    usual_receive_over_memcpy: float | None
    e2e_rate_over_usual: float | None
    # The receive against the copy into rotating shm slots (the state its
    # memory is in, as for sends), and the delivered rate end to end against
    # the fixed figure of an earlier commit (bench.reference.earlier_commit).
    receive_over_shm_memcpy: float | None = None
    e2e_rate_over_reference: float | None = None


@dataclass
class ConfigResult:
    """Everything measured at one frame configuration. `calls` and `e2e` are
    keyed by path (bench.measure.paths.PATHS); a path whose streaming failed has an
    entry in `e2e_errors` instead of one in `e2e`."""
    key: str
    label: str
    width: int
    height: int
    format: str
    gl_internal_format: str
    frame_bytes: int
    calls: dict[str, CallFigures] = field(default_factory=dict)
    e2e: dict[str, StreamFigures] = field(default_factory=dict)
    e2e_errors: dict[str, str] = field(default_factory=dict)
    ratios: Ratios | None = None

    @property
    def memcpy_ms(self) -> Summary | None:
        """The limit: the warm memcpy timed beside vemo's calls."""
        ours = self.calls.get("vemo")
        return None if ours is None else ours.memcpy_ms


@dataclass(frozen=True)
class MemoryCheck:
    """Resident set of both sides over a long stream at the smallest size."""
    label: str
    frames_sent: int | None = None
    frames_delivered: int | None = None
    sender_rss: RssGrowth | None = None
    receiver_rss: RssGrowth | None = None
    error: str | None = None


@dataclass(frozen=True)
class Goal:
    goal: str
    status: str  # "pass", "miss" or "n/a"
    value: str
    limit: str
    # A time goal also as the share of its limit: what holds across machines.
    ratio_to_limit: float | None = None


@dataclass(frozen=True)
class ImageCallFigures:
    """Memory images through the package vemo, both sides in one process."""
    memcpy_ms: Summary | None         # warm: timed right after the same copy
    # The same copy from a buffer as long untouched as the send's image into
    # one of three frame-sized shared-memory slots in turn, as the sender's
    # writes go: what a plain copy costs in the cache state the calls find.
    shm_memcpy_ms: Summary | None
    send_ms: Summary | None
    bgr_send_ms: Summary | None       # a (height, width, 3) BGR image, converted in the copy
    frame_publish_ms: Summary | None  # a frame() block around nothing but one pixel's write
    receive_ms: Summary | None        # into the caller's array
    wrong_frames: int
    error: str | None


@dataclass(frozen=True)
class ImageStreamFigures:
    """numpy to numpy between two processes, one path, over all its runs."""
    seconds: float
    frames_sent: int | None
    frames_delivered: int | None
    torn_frames: int | None
    delivered_fps: float | None
    error: str | None


@dataclass(frozen=True)
class ImageRatios:
    # Over the warm memcpy.
    send_over_memcpy: float | None
    bgr_send_over_memcpy: float | None
    frame_publish_over_memcpy: float | None
    receive_over_memcpy: float | None
    # Over the copy into three rotating shared-memory slots.
    send_over_shm_memcpy: float | None
    bgr_send_over_shm_memcpy: float | None
    receive_over_shm_memcpy: float | None
    rate_over_locked: float | None


@dataclass
class ImageSizeResult:
    """Everything measured of memory images at one RGBA8 size; `e2e` is keyed
    by bench.measure.images_e2e.IMAGE_PATHS."""
    label: str
    width: int
    height: int
    frame_bytes: int
    calls: ImageCallFigures | None = None
    e2e: dict[str, ImageStreamFigures] = field(default_factory=dict)
    ratios: ImageRatios | None = None


@dataclass(frozen=True)
class GpuPathFigures:
    """Texture frames between two processes on one path (bench.measure.gpu_path):
    per-call wall times and rates; no memory receiver attached."""
    path: str                          # "gpu" or "shared memory"
    sender_offered_gpu: bool | None    # as vemo-senders showed it mid-run
    send_ms: Summary | None
    receive_ms: Summary | None         # receives that delivered a new frame
    sent_fps: float | None
    delivered_fps: float | None
    error: str | None


@dataclass(frozen=True)
class WaitingFigures:
    """N receivers of one paced sender, each noticing frames in one mode
    ("wait", "spin" or "poll"); per receiver, averaged over the receivers."""
    mode: str
    receivers: int
    fps_per_receiver: float | None
    lowest_fps: float | None
    frames_missed: int | None          # summed over the receivers
    cpu_percent_per_receiver: float | None  # of one core
    latency_median_us: float | None    # publish to noticed, over every frame of every receiver
    latency_p90_us: float | None
    error: str | None


@dataclass(frozen=True)
class FrameSyncFigures:
    """The sender's send time with one copying receiver, frame sync off or on."""
    frame_sync: bool
    send_ms_median: float | None
    send_ms_p90: float | None
    receiver_fps: float | None
    frames_missed: int | None
    error: str | None


@dataclass
class GpuPathResult:
    """Both paths at one frame configuration; `paths` keyed by
    bench.measure.gpu_path.GPU_PATHS."""
    label: str
    width: int
    height: int
    format: str
    paths: dict[str, GpuPathFigures] = field(default_factory=dict)


@dataclass
class WaitingResults:
    width: int
    height: int
    sender_fps: float
    seconds: float  # each run's measured time, per receiver
    runs: list[WaitingFigures] = field(default_factory=list)
    frame_sync: list[FrameSyncFigures] = field(default_factory=list)

    def run(self, mode: str, receivers: int) -> WaitingFigures | None:
        return next((r for r in self.runs if r.mode == mode and r.receivers == receivers), None)

    def sync(self, on: bool) -> FrameSyncFigures | None:
        return next((f for f in self.frame_sync if f.frame_sync == on), None)


@dataclass(frozen=True)
class Settings:
    frames: int
    e2e_seconds: float
    e2e_rounds: int
    memory_frames: int
    poll_us: float
    image_sizes: tuple[tuple[int, int], ...] = ()
    gpu_configs: tuple[str, ...] = ()  # labels of the GPU-path measurements
    waiting_seconds: float = 0.0  # 0: waiting not measured


@dataclass
class Machine:
    cpu: str
    cpus_online: int | None
    cpus_usable: int
    memory_gib: float | None
    kernel: str
    os: str
    python: str
    gl_renderer: str | None
    gl_version: str | None
    packages: dict[str, str | None]
    load_average_at_start: tuple[float, float, float] | None = None
    load_average_at_end: tuple[float, float, float] | None = None


@dataclass(frozen=True)
class GstPairFigures:
    """One producer and consumer pair streaming, over the measured window."""
    pair: str
    frames: int | None = None
    fps: float | None = None
    cpu_ms_per_frame: float | None = None
    whole_frames: int | None = None
    error: str | None = None


@dataclass
class GstSizeFigures:
    width: int
    height: int
    pairs: dict[str, GstPairFigures] = field(default_factory=dict)

    @property
    def label(self) -> str:
        return f"{self.width}x{self.height}"


@dataclass
class GstreamerResults:
    """GStreamer to GStreamer through vemo and through shmsink/shmsrc."""
    seconds: float
    sizes: list[GstSizeFigures] = field(default_factory=list)
    error: str | None = None  # why nothing was measured


@dataclass
class RunResults:
    command: str
    mode: str  # "quick" or "full"
    settings: Settings
    machine: Machine
    configs: list[ConfigResult]
    memory: MemoryCheck | None
    errors: list[str]
    goals: list[Goal] = field(default_factory=list)
    duration_s: float | None = None
    images: list[ImageSizeResult] | None = None
    gpu_paths: list[GpuPathResult] | None = None
    waiting: WaitingResults | None = None
    gstreamer: GstreamerResults | None = None

    def config(self, key: str) -> ConfigResult | None:
        return next((c for c in self.configs if c.key == key), None)

    def image_size(self, label: str) -> ImageSizeResult | None:
        return next((i for i in self.images or [] if i.label == label), None)


def write_json(results: RunResults, path: Path) -> None:
    path.write_text(json.dumps(dataclasses.asdict(results), indent=2) + "\n")
