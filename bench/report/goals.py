"""The speed and soundness goals, evaluated on the figures of one run.
Each comes out as pass, miss, or n/a when the run did not measure it; none
is ever asserted.

A goal is a function from the run's results to the Goal records it judges;
GOALS lists them in the order they are shown. To add one, write such a
function and append it to GOALS.
"""
from __future__ import annotations

from collections.abc import Callable
from typing import TypeVar

from bench.hosts.gstreamer import GL_CEILING
from bench.reference import earlier_commit as earlier
from bench.report.results import (
    ConfigResult,
    Goal,
    ImageRatios,
    ImageSizeResult,
    Ratios,
    RunResults,
    StreamFigures,
    Summary,
)
from bench.report.stats import median_of, ratio

F = TypeVar("F")

MEMCPY_FACTOR = 1.2
RATE_FACTOR = 1.5
LATENCY_SLACK_MS = 1.0
# What counts as growth over a run: allocator and driver caches settle in
# steps of pages, a leak of even 100 bytes a frame crosses this in 10,000.
RSS_GROWTH_LIMIT_BYTES = 1 << 20

GOAL_SIZES = ("1920x1080_rgba8", "3840x2160_rgba8")
RATE_SIZE = "3840x2160_rgba8"

# Memory images (the package vemo), RGBA8 at these sizes.
IMAGE_GOAL_SIZES = ("1920x1080", "3840x2160")
IMAGE_CALL_FACTOR = 1.1
IMAGE_BGR_FACTOR = 1.5
IMAGE_FRAME_FACTOR = 0.05
IMAGE_RATE_FACTOR = 1.5
# The references image goals are judged against (image_calls_within_memcpy).
SHM_SLOTS = "memcpy into shm slots"
WARM_MEMCPY = "warm memcpy"


def not_measured(name: str, limit: str, why: str = "not measured") -> Goal:
    return Goal(name, "n/a", why, limit)


def at_most(value: float | None, limit: float) -> str:
    return "n/a" if value is None else ("pass" if value <= limit else "miss")


def calls_within_memcpy(results: RunResults) -> list[Goal]:
    """Each call is judged twice: timed one at a time with a memcpy between
    calls (the frame's memory is then cold while the memcpy's is warm), and
    while streaming between two processes."""
    judged: list[tuple[str, str, Callable[[Ratios], float | None]]] = [
        ("send", "", lambda r: r.send_over_memcpy),
        ("receive", "", lambda r: r.receive_over_memcpy),
        ("send", " while streaming", lambda r: r.e2e_send_over_memcpy),
        ("receive", " while streaming", lambda r: r.e2e_receive_over_memcpy),
    ]
    goals = []
    for key in GOAL_SIZES:
        config = results.config(key)
        for call, where, figure in judged:
            name = f"{call} <= {MEMCPY_FACTOR} x memcpy{where} at {key}"
            limit = f"<= {MEMCPY_FACTOR:.2f}"
            if config is None or config.ratios is None:
                goals.append(not_measured(name, limit))
                continue
            value = figure(config.ratios)
            goals.append(Goal(name, at_most(value, MEMCPY_FACTOR),
                              "n/a" if value is None else f"{value:.2f}", limit))
    return goals


def receive_within_slot_copy(results: RunResults) -> list[Goal]:
    """The texture receive against the copy into three rotating shm slots,
    as the image calls are (image_calls_within_memcpy says why): timed one
    call at a time, it reads a slot the sender wrote and fills a texture
    evicted since the previous round, the state that copy's memory is in.
    The ratio to the warm memcpy is shown beside it."""
    goals = []
    for key in GOAL_SIZES:
        config = results.config(key)
        name = f"receive <= {MEMCPY_FACTOR} x {SHM_SLOTS} at {key}"
        limit = f"<= {MEMCPY_FACTOR:.2f}"
        ratios = None if config is None else config.ratios
        value = None if ratios is None else ratios.receive_over_shm_memcpy
        if ratios is None or value is None:
            goals.append(not_measured(name, limit))
            continue
        shown = f"{value:.2f}"
        if ratios.receive_over_memcpy is not None:
            shown += f" ({ratios.receive_over_memcpy:.2f} x the warm memcpy)"
        goals.append(Goal(name, at_most(value, MEMCPY_FACTOR), shown, limit))
    return goals


def rate_over_reference(results: RunResults) -> list[Goal]:
    """The delivered rate end to end against the fixed figure of an earlier
    commit (bench.reference.earlier_commit), which names the machine and load it was
    measured under: read it as a ratio between two runs, not of one."""
    goals = []
    for key in GOAL_SIZES:
        config = results.config(key)
        name = f"end-to-end rate >= {earlier.COMMIT}'s at {key} (fixed reference, {earlier.MACHINE})"
        limit = ">= 1.00"
        value = None if config is None or config.ratios is None else config.ratios.e2e_rate_over_reference
        if value is None:
            goals.append(not_measured(name, limit))
            continue
        goals.append(Goal(name, "pass" if value >= 1.0 else "miss", f"{value:.2f}", limit))
    return goals


def rate_over_usual(results: RunResults) -> list[Goal]:
    config = results.config(RATE_SIZE)
    name = f"end-to-end rate >= {RATE_FACTOR} x the usual way at {RATE_SIZE}, no torn frame"
    limit = f">= {RATE_FACTOR:.2f}, 0 torn"
    if config is None or config.ratios is None:
        return [not_measured(name, limit)]
    value = config.ratios.e2e_rate_over_usual
    ours = config.e2e.get("vemo")
    torn = None if ours is None else ours.torn_seen
    status = "n/a" if value is None or torn is None else (
        "pass" if value >= RATE_FACTOR and torn == 0 else "miss")
    shown = "n/a" if value is None else f"{value:.2f}, {torn} torn"
    return [Goal(name, status, shown, limit)]


def latency_within_calls(results: RunResults) -> list[Goal]:
    goals = []
    for config in results.configs:
        name = f"median latency <= send + receive + {LATENCY_SLACK_MS:g} ms at {config.key}"
        ours = config.e2e.get("vemo")
        latency = send = receive = None
        if ours is not None:
            latency, send = median_of(ours.latency_ms), median_of(ours.send_ms)
            receive = median_of(ours.receive_ms)
        if latency is None or send is None or receive is None:
            goals.append(not_measured(name, "send + receive + 1 ms"))
            continue
        bound = send + receive + LATENCY_SLACK_MS
        goals.append(Goal(name, at_most(latency, bound), f"{latency:.2f} ms", f"<= {bound:.2f} ms",
                          ratio_to_limit=latency / bound))
    return goals


def no_memory_growth(results: RunResults) -> list[Goal]:
    memory = results.memory
    frames = None if memory is None else memory.frames_sent
    name = f"no memory growth over {frames or 'the'} frames (each side)"
    limit = f"< {RSS_GROWTH_LIMIT_BYTES >> 20} MiB"
    if memory is None or memory.sender_rss is None or memory.receiver_rss is None:
        why = (memory.error if memory else None) or "not measured"
        return [not_measured(name, limit, why)]
    growths = [memory.sender_rss.growth_bytes, memory.receiver_rss.growth_bytes]
    status = "pass" if max(growths) < RSS_GROWTH_LIMIT_BYTES else "miss"
    shown = "sender {:+.0f} KiB, receiver {:+.0f} KiB".format(*(g / 1024 for g in growths))
    return [Goal(name, status, shown, limit)]


GST_GL_FACTOR = 10.0


def gstreamer_pairs(results: RunResults) -> list[Goal]:
    """vemosink | vemosrc against GStreamer's own shmsink | shmsrc: at least
    its rate with every frame whole; in GL memory at least ten times the rate
    of its download, shm, upload path. The GL goal also shows the rate of the
    GL pairs' producer alone over that path's: no transport, however cheap,
    can take the GL pair past it."""
    gst = results.gstreamer
    names = ("GStreamer vemo pair rate over shmsink/shmsrc's, every frame whole",
             "GStreamer vemo GL pair rate over gldownload/shm/glupload's")
    limits = (">= 1.0", f">= {GST_GL_FACTOR:g}")
    if gst is None or gst.error or not gst.sizes:
        why = "not measured" if gst is None or not gst.error else gst.error
        return [not_measured(name, limit, why) for name, limit in zip(names, limits, strict=True)]
    goals = []
    for size in gst.sizes:
        for name, limit, (ours, theirs), factor in zip(
                names, limits, (("vemo", "shm"), ("vemo GL", "shm GL")), (1.0, GST_GL_FACTOR), strict=True):
            a, b = size.pairs.get(ours), size.pairs.get(theirs)
            label = f"{name} ({size.label})"
            if a is None or b is None or a.fps is None or b.fps is None:
                goals.append(not_measured(label, limit, "a pair failed"))
                continue
            rate = a.fps / b.fps
            whole = ours != "vemo" or a.whole_frames == a.frames
            status = "pass" if rate >= factor and whole else "miss"
            value = f"{rate:.2f}x ({a.fps:.0f} vs {b.fps:.0f} fps)"
            if ours == "vemo":
                value += f", {a.whole_frames}/{a.frames} whole"
            ceiling = size.pairs.get(GL_CEILING)
            if ours == "vemo GL" and ceiling is not None and ceiling.fps is not None:
                value += (f"; the GL source alone makes {ceiling.fps:.0f} fps, {ceiling.fps / b.fps:.2f}x,"
                          " the most any transport can reach")
            goals.append(Goal(label, status, value, limit))
    return goals


def image_calls_within_memcpy(results: RunResults) -> list[Goal]:
    """Send, BGR send and receive are judged against the copy into three
    rotating shared-memory slots, frame() publish against the warm memcpy.

    The calls run one after another, each finding its memory as the others
    left it: a send reads an image last touched a frame ago and writes the
    slot written three sends ago, a receive fills an array last touched a
    frame ago. The copy into rotating slots moves the same bytes in that
    state; the warm memcpy copies between two buffers it copied just before,
    a state these calls never find here, so no copy of theirs can meet it.
    Its ratio is shown in each goal and in the table all the same.
    frame() copies nothing, so the smaller reference is the stricter one."""
    judged: list[tuple[str, float, str, Callable[[ImageRatios], float | None],
                       Callable[[ImageRatios], float | None]]] = [
        ("image send", IMAGE_CALL_FACTOR, SHM_SLOTS,
         lambda r: r.send_over_shm_memcpy, lambda r: r.send_over_memcpy),
        ("image receive", IMAGE_CALL_FACTOR, SHM_SLOTS,
         lambda r: r.receive_over_shm_memcpy, lambda r: r.receive_over_memcpy),
        ("BGR image send", IMAGE_BGR_FACTOR, SHM_SLOTS,
         lambda r: r.bgr_send_over_shm_memcpy, lambda r: r.bgr_send_over_memcpy),
        ("frame() publish", IMAGE_FRAME_FACTOR, WARM_MEMCPY,
         lambda r: r.frame_publish_over_memcpy, lambda r: None),
    ]
    goals = []
    for label in IMAGE_GOAL_SIZES:
        size = results.image_size(label)
        ratios = None if size is None else size.ratios
        for call, factor, reference, figure, warm in judged:
            name = f"{call} <= {factor} x {reference} at {label} rgba8"
            limit = f"<= {factor:.2f}"
            value = None if ratios is None else figure(ratios)
            if value is None:
                goals.append(not_measured(name, limit))
                continue
            shown = f"{value:.3f}"
            beside = None if ratios is None else warm(ratios)
            if beside is not None:
                shown += f" ({beside:.2f} x the warm memcpy)"
            goals.append(Goal(name, at_most(value, factor), shown, limit))
    return goals


def image_rate_over_locked(results: RunResults) -> list[Goal]:
    goals = []
    for label in IMAGE_GOAL_SIZES:
        name = (f"numpy end-to-end rate >= {IMAGE_RATE_FACTOR} x shared memory + lock at {label} rgba8, "
                "no torn frame")
        limit = f">= {IMAGE_RATE_FACTOR:.2f}, 0 torn"
        size = results.image_size(label)
        value = None if size is None or size.ratios is None else size.ratios.rate_over_locked
        ours = None if size is None else size.e2e.get("vemo")
        torn = None if ours is None else ours.torn_frames
        if value is None or torn is None:
            goals.append(not_measured(name, limit))
            continue
        status = "pass" if value >= IMAGE_RATE_FACTOR and torn == 0 else "miss"
        goals.append(Goal(name, status, f"{value:.2f}, {torn} torn", limit))
    return goals


# Receivers blocked in the library's wait, each of a 120 fps sender.
WAITING_CPU_PERCENT = 2.0
WAITING_LATENCY_US = 100.0


def waiters_get_every_frame_cheaply(results: RunResults) -> list[Goal]:
    from bench.measure.waiting import RECEIVER_COUNTS

    limit = f"every frame, < {WAITING_CPU_PERCENT:g} % of a core each, median wake < {WAITING_LATENCY_US:g} us"
    goals = []
    for count in RECEIVER_COUNTS:
        name = f"{count} waiting receiver{'s' if count > 1 else ''} of a 120 fps sender"
        run = None if results.waiting is None else results.waiting.run("wait", count)
        if run is None or run.error or run.cpu_percent_per_receiver is None or run.latency_median_us is None:
            goals.append(not_measured(name, limit))
            continue
        met = (run.frames_missed == 0 and run.cpu_percent_per_receiver < WAITING_CPU_PERCENT
               and run.latency_median_us < WAITING_LATENCY_US)
        # The same processes on a bare futex: how soon this machine can wake
        # anyone. Printed beside the figure, not folded into the goal.
        floors = [(label, results.waiting.run(mode, count) if results.waiting else None)
                  for label, mode in (("bare futex", "futex"), ("in C", "C futex"))]
        shown = [f"{label} {floor.latency_median_us:.0f} us" for label, floor in floors
                 if floor and floor.latency_median_us is not None]
        floor_text = f" ({', '.join(shown)})" if shown else ""
        goals.append(Goal(name, "pass" if met else "miss",
                          f"{run.frames_missed} missed, {run.cpu_percent_per_receiver:.2f} % CPU, "
                          f"{run.latency_median_us:.0f} us median wake{floor_text}", limit))
    return goals


GOALS: list[Callable[[RunResults], list[Goal]]] = [
    calls_within_memcpy,
    receive_within_slot_copy,
    rate_over_usual,
    rate_over_reference,
    latency_within_calls,
    no_memory_growth,
    image_calls_within_memcpy,
    image_rate_over_locked,
    waiters_get_every_frame_cheaply,
    gstreamer_pairs,
]


def evaluate(results: RunResults) -> list[Goal]:
    return [goal for judge in GOALS for goal in judge(results)]


def _median(figures: F | None, pick: Callable[[F], Summary | None]) -> float | None:
    return None if figures is None else median_of(pick(figures))


def ratios_of(config: ConfigResult) -> Ratios:
    ours, usual = config.calls.get("vemo"), config.calls.get("usual")
    e2e_ours, e2e_usual = config.e2e.get("vemo"), config.e2e.get("usual")
    # Each path against the copies timed between its own calls.
    memcpy = _median(ours, lambda f: f.memcpy_ms)
    usual_memcpy = _median(usual, lambda f: f.memcpy_ms)
    send, receive = _median(ours, lambda f: f.send_ms), _median(ours, lambda f: f.receive_ms)
    shm_memcpy = _median(ours, lambda f: f.shm_memcpy_ms)
    return Ratios(
        send_over_memcpy=ratio(send, memcpy),
        receive_over_memcpy=ratio(receive, memcpy),
        send_over_shm_memcpy=ratio(send, shm_memcpy),
        receive_over_shm_memcpy=ratio(receive, shm_memcpy),
        e2e_rate_over_reference=ratio(None if e2e_ours is None else e2e_ours.delivered_fps,
                                      earlier.E2E_DELIVERED_FPS.get(config.key)),
        # The same calls while streaming between two processes, where nothing
        # runs between them to evict the frame's memory from the caches: set
        # against the same warm memcpy.
        e2e_send_over_memcpy=ratio(_median(e2e_ours, lambda f: f.send_ms), memcpy),
        e2e_receive_over_memcpy=ratio(_median(e2e_ours, lambda f: f.receive_ms), memcpy),
        usual_send_over_memcpy=ratio(_median(usual, lambda f: f.send_ms), usual_memcpy),
        usual_receive_over_memcpy=ratio(_median(usual, lambda f: f.receive_ms), usual_memcpy),
        e2e_rate_over_usual=rate_ratio(e2e_ours, e2e_usual),
    )


def rate_ratio(ours: StreamFigures | None, usual: StreamFigures | None) -> float | None:
    """Median over rounds of our delivered rate over the usual way's in the
    same round: each pair ran back to back, under the same load."""
    if ours is None or usual is None:
        return None
    pairs = [ratio(a.delivered_fps, b.delivered_fps) for a, b in zip(ours.rounds, usual.rounds, strict=False)]
    known = sorted(p for p in pairs if p is not None)
    if not known:
        return None
    middle = len(known) // 2
    return known[middle] if len(known) % 2 else (known[middle - 1] + known[middle]) / 2


def image_ratios_of(size: ImageSizeResult) -> ImageRatios:
    calls = size.calls
    memcpy, shm_memcpy = _median(calls, lambda f: f.memcpy_ms), _median(calls, lambda f: f.shm_memcpy_ms)
    ours, locked = size.e2e.get("vemo"), size.e2e.get("shared memory + lock")
    return ImageRatios(
        send_over_memcpy=ratio(_median(calls, lambda f: f.send_ms), memcpy),
        bgr_send_over_memcpy=ratio(_median(calls, lambda f: f.bgr_send_ms), memcpy),
        frame_publish_over_memcpy=ratio(_median(calls, lambda f: f.frame_publish_ms), memcpy),
        receive_over_memcpy=ratio(_median(calls, lambda f: f.receive_ms), memcpy),
        send_over_shm_memcpy=ratio(_median(calls, lambda f: f.send_ms), shm_memcpy),
        bgr_send_over_shm_memcpy=ratio(_median(calls, lambda f: f.bgr_send_ms), shm_memcpy),
        receive_over_shm_memcpy=ratio(_median(calls, lambda f: f.receive_ms), shm_memcpy),
        rate_over_locked=ratio(None if ours is None else ours.delivered_fps,
                               None if locked is None else locked.delivered_fps),
    )
