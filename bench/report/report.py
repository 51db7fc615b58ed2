"""The results of a run as one table, as Markdown and as a chart.

The table has one column per frame configuration and one row per figure,
in sections. A row is a label and a function that turns one configuration's
results into the cell's text; TABLE lists the sections in order. To show a
new figure, add it to bench/report/results.py, fill it in where it is measured and
add a Row to the section it belongs to (or a new Section). RATIO_ROWS are
the rows of ratios.md, the figures that hold from one machine to another.
"""
from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from bench.hosts.gstreamer import PAIRS as GST_PAIRS
from bench.reference import earlier_commit as reference
from bench.report import table
from bench.report.results import (
    CallFigures,
    ConfigResult,
    Goal,
    GpuPathFigures,
    GpuPathResult,
    GstPairFigures,
    GstSizeFigures,
    ImageCallFigures,
    ImageRatios,
    ImageSizeResult,
    Ratios,
    RunResults,
    StreamFigures,
    Summary,
    WaitingFigures,
)
from bench.report.stats import median_of


@dataclass(frozen=True)
class Row:
    label: str
    figure: Callable[[ConfigResult], str]


@dataclass(frozen=True)
class Section:
    title: str
    rows: list[Row]


def summary_text(summary: Summary | None, digits: int = 2) -> str:
    if summary is None:
        return "-"
    return f"{summary.median:.{digits}f} [{summary.p10:.{digits}f}-{summary.p90:.{digits}f}]"


def number_text(value: float | None, digits: int = 2, suffix: str = "") -> str:
    return "-" if value is None else f"{value:.{digits}f}{suffix}"


def torn_text(run: StreamFigures | None) -> str:
    if run is None:
        return "-"
    text = f"{run.torn_frames} / {run.frames_delivered}"
    if run.corrupt_frames:
        text += f" ({run.corrupt_frames} corrupt)"
    if run.receive_failures:
        text += f"; {run.receive_failures} failed"
        if run.torn_after_failed_receive:
            text += f", {run.torn_after_failed_receive} left torn"
    return text


# Cell builders for the rows below: each reads one figure of one path, and
# shows "-" when the path did not measure it.

def calls(path: str, pick: Callable[[CallFigures], Summary | None], digits: int = 2) -> Callable[[ConfigResult], str]:
    def cell(c: ConfigResult) -> str:
        figures = c.calls.get(path)
        return summary_text(None if figures is None else pick(figures), digits)
    return cell


def stream(path: str, pick: Callable[[StreamFigures], Summary | None]) -> Callable[[ConfigResult], str]:
    def cell(c: ConfigResult) -> str:
        figures = c.e2e.get(path)
        return summary_text(None if figures is None else pick(figures))
    return cell


def both_paths(pick: Callable[[StreamFigures], float | None], digits: int = 2) -> Callable[[ConfigResult], str]:
    """vemo's figure / the usual way's."""
    def cell(c: ConfigResult) -> str:
        shown = []
        for path in ("vemo", "usual"):
            figures = c.e2e.get(path)
            shown.append(number_text(None if figures is None else pick(figures), digits))
        return " / ".join(shown)
    return cell


def times(pick: Callable[[Ratios], float | None]) -> Callable[[ConfigResult], str]:
    return lambda c: number_text(None if c.ratios is None else pick(c.ratios), suffix=" x")


TABLE: list[Section] = [
    Section("the limit", [
        Row("MiB per frame", lambda c: f"{c.frame_bytes / 2**20:.2f}"),
        Row("memcpy ms  med [p10-p90]", lambda c: summary_text(c.memcpy_ms, 3)),
        Row("memcpy into 3 shm slots ms", calls("vemo", lambda f: f.shm_memcpy_ms, 3)),
        Row("memcpy ms beside usual calls", calls("usual", lambda f: f.memcpy_ms, 3)),
    ]),
    Section("calls, one at a time", [
        Row("send ms (wall)", calls("vemo", lambda f: f.send_ms)),
        Row("send ms (library's own)", calls("vemo", lambda f: f.send_reported_ms)),
        Row("receive ms (wall)", calls("vemo", lambda f: f.receive_ms)),
        Row("receive ms (library's own)", calls("vemo", lambda f: f.receive_reported_ms)),
        Row("send / memcpy", times(lambda r: r.send_over_memcpy)),
        Row("receive / memcpy", times(lambda r: r.receive_over_memcpy)),
        Row("send / memcpy into shm slots", times(lambda r: r.send_over_shm_memcpy)),
        Row("receive / memcpy into shm slots", times(lambda r: r.receive_over_shm_memcpy)),
        Row("streaming send / memcpy", times(lambda r: r.e2e_send_over_memcpy)),
        Row("streaming receive / memcpy", times(lambda r: r.e2e_receive_over_memcpy)),
    ]),
    Section("the usual way", [
        Row("usual send ms (wall)", calls("usual", lambda f: f.send_ms)),
        Row("usual receive ms (wall)", calls("usual", lambda f: f.receive_ms)),
        Row("usual send / memcpy", times(lambda r: r.usual_send_over_memcpy)),
        Row("usual receive / memcpy", times(lambda r: r.usual_receive_over_memcpy)),
    ]),
    Section("end to end", [
        Row("e2e sent fps  vemo / usual", both_paths(lambda f: f.send_rate_fps, 1)),
        Row("e2e delivered fps  vemo / usual", both_paths(lambda f: f.delivered_fps, 1)),
        Row("e2e rate vemo / usual, per round", times(lambda r: r.e2e_rate_over_usual)),
        Row(f"e2e delivered fps {reference.COMMIT} (fixed)",
            lambda c: number_text(reference.E2E_DELIVERED_FPS.get(c.key), 1)),
        Row(f"e2e delivered / {reference.COMMIT}'s (fixed)", times(lambda r: r.e2e_rate_over_reference)),
        Row("latency ms  vemo", stream("vemo", lambda f: f.latency_ms)),
        Row("latency ms  usual", stream("usual", lambda f: f.latency_ms)),
        Row("e2e send ms  vemo", stream("vemo", lambda f: f.send_ms)),
        Row("e2e receive ms  vemo", stream("vemo", lambda f: f.receive_ms)),
        Row("sender CPU ms/frame  vemo / usual", both_paths(lambda f: f.sender_cpu_ms_per_frame)),
        Row("receiver CPU ms/frame  vemo / usual", both_paths(lambda f: f.receiver_cpu_ms_per_frame)),
        Row("torn / delivered  vemo", lambda c: torn_text(c.e2e.get("vemo"))),
        Row("torn / delivered  usual", lambda c: torn_text(c.e2e.get("usual"))),
    ]),
]


def _over(numerator: float | None, denominator: float | None) -> float | None:
    return None if numerator is None or not denominator else numerator / denominator


def _usual_over_vemo(pick: Callable[[StreamFigures], float | None]) -> Callable[[ConfigResult], str]:
    def cell(c: ConfigResult) -> str:
        ours, usual = c.e2e.get("vemo"), c.e2e.get("usual")
        if ours is None or usual is None:
            return "-"
        return number_text(_over(pick(usual), pick(ours)))
    return cell


def _latency_over_calls(c: ConfigResult) -> str:
    run = c.e2e.get("vemo")
    if run is None:
        return "-"
    send, receive = median_of(run.send_ms), median_of(run.receive_ms)
    return number_text(_over(median_of(run.latency_ms),
                             None if send is None or receive is None else send + receive))


def _ratio(pick: Callable[[Ratios], float | None]) -> Callable[[ConfigResult], str]:
    return lambda c: number_text(None if c.ratios is None else pick(c.ratios))


RATIO_ROWS: list[Row] = [
    Row("send / memcpy", _ratio(lambda r: r.send_over_memcpy)),
    Row("receive / memcpy", _ratio(lambda r: r.receive_over_memcpy)),
    Row("send / memcpy into shm slots", _ratio(lambda r: r.send_over_shm_memcpy)),
    Row("receive / memcpy into shm slots", _ratio(lambda r: r.receive_over_shm_memcpy)),
    Row("streaming send / memcpy", _ratio(lambda r: r.e2e_send_over_memcpy)),
    Row("streaming receive / memcpy", _ratio(lambda r: r.e2e_receive_over_memcpy)),
    Row("usual send / memcpy", _ratio(lambda r: r.usual_send_over_memcpy)),
    Row("e2e rate vemo / usual, per round", _ratio(lambda r: r.e2e_rate_over_usual)),
    Row("sender CPU usual / vemo", _usual_over_vemo(lambda f: f.sender_cpu_ms_per_frame)),
    Row("receiver CPU usual / vemo", _usual_over_vemo(lambda f: f.receiver_cpu_ms_per_frame)),
    Row("latency / (send + receive)", _latency_over_calls),
    Row("torn: vemo, usual", lambda c: f"{torn_text(c.e2e.get('vemo'))}, {torn_text(c.e2e.get('usual'))}"),
]


def _cells(rows: list[Row], configs: list[ConfigResult]) -> list[list[str]]:
    return [[row.label, *(row.figure(c) for c in configs)] for row in rows]


def config_table(results: RunResults) -> str:
    header = ["", *(c.label for c in results.configs)]
    return table.render(header, [(s.title, _cells(s.rows, results.configs)) for s in TABLE])


def memory_lines(results: RunResults) -> list[str]:
    memory = results.memory
    if memory is None:
        return []
    if memory.error:
        return [f"memory: {memory.error}"]
    lines = [f"memory over {memory.frames_sent} frames sent, {memory.frames_delivered} delivered "
             f"({memory.label}):"]
    for side, rss in (("sender", memory.sender_rss), ("receiver", memory.receiver_rss)):
        if rss:
            lines.append(f"  {side:8s} RSS {rss.baseline_bytes / 2**20:.1f} MiB -> "
                         f"{rss.final_bytes / 2**20:.1f} MiB (peak {rss.peak_bytes / 2**20:.1f}), "
                         f"growth {rss.growth_bytes / 1024:+.0f} KiB over {rss.frames_observed} frames")
    return lines


def goal_lines(results: RunResults) -> list[str]:
    return [f"  [{g.status:>4}] {g.goal}: {g.value} (goal {g.limit})" for g in results.goals]


def machine_line(results: RunResults) -> str:
    m = results.machine
    start, end = m.load_average_at_start, m.load_average_at_end
    load = "" if start is None or end is None else \
        f"; load average {start[0]:.1f} at start, {end[0]:.1f} at end"
    memory = "?" if m.memory_gib is None else f"{m.memory_gib:.0f}"
    return (f"{m.cpu}, {m.cpus_usable} CPUs, {memory} GiB; {m.gl_renderer}; "
            f"Python {m.python}{load}")


def gstreamer_lines(results: RunResults) -> list[str]:
    """The GStreamer pairs: a table of their own, sizes across."""
    gst = results.gstreamer
    if gst is None:
        return []
    if gst.error:
        return [f"GStreamer pairs not measured: {gst.error}", ""]

    def cell(size: GstSizeFigures, pair: str, pick: Callable[[GstPairFigures], str]) -> str:
        figures = size.pairs.get(pair)
        if figures is None or figures.error:
            return "failed" if figures else "-"
        return pick(figures)

    rows = []
    for pair in GST_PAIRS:
        rows.append([f"{pair}: fps", *(cell(s, pair, lambda f: f"{f.fps:.1f}") for s in gst.sizes)])
        rows.append([f"{pair}: CPU ms / frame (its processes)",
                     *(cell(s, pair, lambda f: f"{f.cpu_ms_per_frame:.2f}") for s in gst.sizes)])
        rows.append([f"{pair}: frames whole", *(cell(s, pair, lambda f: f"{f.whole_frames}/{f.frames}")
                                                for s in gst.sizes)])
    header = [f"GStreamer to GStreamer, {gst.seconds:g} s each", *(s.label for s in gst.sizes)]
    return [table.render(header, [("", rows)]), ""]


@dataclass(frozen=True)
class ImageRow:
    label: str
    figure: Callable[[ImageSizeResult], str]


def _image_calls(pick: Callable[[ImageCallFigures], Summary | None],
                 digits: int = 2) -> Callable[[ImageSizeResult], str]:
    return lambda i: summary_text(None if i.calls is None else pick(i.calls), digits)


def _image_times(pick: Callable[[ImageRatios], float | None], digits: int = 2) -> Callable[[ImageSizeResult], str]:
    return lambda i: number_text(None if i.ratios is None else pick(i.ratios), digits, " x")


def _image_stream(path: str) -> Callable[[ImageSizeResult], str]:
    def cell(i: ImageSizeResult) -> str:
        run = i.e2e.get(path)
        if run is None:
            return "-"
        return f"{number_text(run.delivered_fps, 1)} fps, {run.torn_frames} torn / {run.frames_delivered}"
    return cell


IMAGE_TABLE: list[tuple[str, list[ImageRow]]] = [
    # "(goal)" marks the ratio each goal judges; goals.image_calls_within_memcpy says why.
    ("memory images (vemo), both sides in one process", [
        ImageRow("warm memcpy ms  med [p10-p90]", _image_calls(lambda f: f.memcpy_ms, 3)),
        ImageRow("memcpy into 3 shm slots ms", _image_calls(lambda f: f.shm_memcpy_ms, 3)),
        ImageRow("send ms", _image_calls(lambda f: f.send_ms)),
        ImageRow("BGR send ms", _image_calls(lambda f: f.bgr_send_ms)),
        ImageRow("frame() publish ms", _image_calls(lambda f: f.frame_publish_ms, 3)),
        ImageRow("receive ms (into out)", _image_calls(lambda f: f.receive_ms)),
        ImageRow("send / memcpy into shm slots (goal)", _image_times(lambda r: r.send_over_shm_memcpy)),
        ImageRow("BGR send / memcpy into shm slots (goal)", _image_times(lambda r: r.bgr_send_over_shm_memcpy)),
        ImageRow("receive / memcpy into shm slots (goal)", _image_times(lambda r: r.receive_over_shm_memcpy)),
        ImageRow("frame() publish / warm memcpy (goal)", _image_times(lambda r: r.frame_publish_over_memcpy, 3)),
        ImageRow("send / warm memcpy", _image_times(lambda r: r.send_over_memcpy)),
        ImageRow("BGR send / warm memcpy", _image_times(lambda r: r.bgr_send_over_memcpy)),
        ImageRow("receive / warm memcpy", _image_times(lambda r: r.receive_over_memcpy)),
    ]),
    ("numpy to numpy, two processes: delivered", [
        ImageRow("vemo", _image_stream("vemo")),
        ImageRow("shared memory + lock", _image_stream("shared memory + lock")),
        ImageRow("shared memory, no lock", _image_stream("shared memory, no lock")),
        ImageRow("rate vemo / shared memory + lock", _image_times(lambda r: r.rate_over_locked)),
    ]),
]


def image_table(results: RunResults, markdown: bool = False) -> str:
    sizes = results.images or []
    header = ["", *(f"{i.label} rgba8" for i in sizes)]
    sections = [(title, [[row.label, *(row.figure(i) for i in sizes)] for row in rows])
                for title, rows in IMAGE_TABLE]
    if markdown:
        sections = [("", [row for _, rows in sections for row in rows])]
    return table.render(header, sections, markdown=markdown)


def _gpu_cell(path: str, pick: Callable[[GpuPathFigures], str]) -> Callable[[GpuPathResult], str]:
    def cell(result: GpuPathResult) -> str:
        figures = result.paths.get(path)
        if figures is None:
            return "-"
        if figures.error:
            return "error"
        return pick(figures)
    return cell


def _gpu_ms(summary: Summary | None) -> str:
    return "-" if summary is None else f"{summary.median:.3f} [{summary.p10:.3f}-{summary.p90:.3f}]"


def _gpu_ratio(pick: Callable[[GpuPathFigures], float | None]) -> Callable[[GpuPathResult], str]:
    def cell(result: GpuPathResult) -> str:
        gpu, memory = result.paths.get("gpu"), result.paths.get("shared memory")
        a = pick(gpu) if gpu else None
        b = pick(memory) if memory else None
        return number_text(a / b, 2) if a and b else "-"
    return cell


GPU_TABLE: list[tuple[str, list[tuple[str, Callable[[GpuPathResult], str]]]]] = [
    ("texture frames, two processes, no memory receiver: GPU path against shared memory", [
        ("sender offers the GPU ring", _gpu_cell("gpu", lambda f: str(f.sender_offered_gpu))),
        ("send ms, GPU path  med [p10-p90]", _gpu_cell("gpu", lambda f: _gpu_ms(f.send_ms))),
        ("send ms, shared memory", _gpu_cell("shared memory", lambda f: _gpu_ms(f.send_ms))),
        ("receive ms, GPU path", _gpu_cell("gpu", lambda f: _gpu_ms(f.receive_ms))),
        ("receive ms, shared memory", _gpu_cell("shared memory", lambda f: _gpu_ms(f.receive_ms))),
        ("delivered fps, GPU path", _gpu_cell("gpu", lambda f: number_text(f.delivered_fps, 1))),
        ("delivered fps, shared memory", _gpu_cell("shared memory", lambda f: number_text(f.delivered_fps, 1))),
        ("send GPU / shared memory", _gpu_ratio(lambda f: f.send_ms.median if f.send_ms else None)),
        ("receive GPU / shared memory", _gpu_ratio(lambda f: f.receive_ms.median if f.receive_ms else None)),
        ("rate GPU / shared memory", _gpu_ratio(lambda f: f.delivered_fps)),
    ]),
]


def gpu_table(results: RunResults) -> str:
    measured = results.gpu_paths or []
    header = ["", *(f"{r.label}" for r in measured)]
    sections = [(title, [[label, *(figure(r) for r in measured)] for label, figure in rows])
                for title, rows in GPU_TABLE]
    return table.render(header, sections)


def waiting_table(results: RunResults, markdown: bool = False) -> str:
    """Per receiver: frames per second / missed, CPU and wake latency, for
    each way of noticing frames (rows) and each number of receivers."""
    waiting = results.waiting
    assert waiting is not None
    from bench.measure.waiting import MODE_LABELS, MODES, RECEIVER_COUNTS

    header = [f"{waiting.width}x{waiting.height} at {waiting.sender_fps:g} fps, per receiver",
              *(f"{n} receiver{'s' if n > 1 else ''}" for n in RECEIVER_COUNTS)]
    figures: list[tuple[str, Callable[[WaitingFigures], str]]] = [
        ("fps (missed)", lambda r: f"{number_text(r.fps_per_receiver, 1)} ({r.frames_missed})"),
        ("CPU % of a core", lambda r: number_text(r.cpu_percent_per_receiver, 2)),
        ("wake latency us  med / p90",
         lambda r: f"{number_text(r.latency_median_us, 0)} / {number_text(r.latency_p90_us, 0)}"),
    ]
    sections = []
    for title, figure in figures:
        rows = []
        for mode in MODES:
            cells = []
            for count in RECEIVER_COUNTS:
                run = waiting.run(mode, count)
                cells.append("-" if run is None or run.error else figure(run))
            rows.append([MODE_LABELS[mode], *cells])
        sections.append((title, rows))
    if markdown:
        sections = [("", [[f"{title}: {row[0]}", *row[1:]] for title, rows in sections for row in rows])]
    return table.render(header, sections, markdown=markdown)


def frame_sync_lines(results: RunResults) -> list[str]:
    waiting = results.waiting
    if waiting is None:
        return []
    off, on = waiting.sync(False), waiting.sync(True)
    lines = ["frame sync, one waiting receiver copying every frame:"]
    for figures in (off, on):
        if figures is None or figures.error:
            continue
        lines.append(f"  {'on ' if figures.frame_sync else 'off'}: send {number_text(figures.send_ms_median, 3)} ms "
                     f"median (p90 {number_text(figures.send_ms_p90, 3)}), receiver "
                     f"{number_text(figures.receiver_fps, 1)} fps, {figures.frames_missed} missed")
    if off and on and off.send_ms_median is not None and on.send_ms_median is not None:
        lines.append(f"  frame sync's cost per frame: {on.send_ms_median - off.send_ms_median:+.3f} ms of send time")
    return lines


def render(results: RunResults) -> str:
    images = ["", image_table(results)] if results.images else []
    images += ["", gpu_table(results)] if results.gpu_paths else []
    if results.waiting:
        images += ["", waiting_table(results), "", *frame_sync_lines(results)]
    parts = [machine_line(results), "", config_table(results), *images, "", *memory_lines(results), "",
             *gstreamer_lines(results), "goals:", *goal_lines(results)]
    if results.errors:
        parts += ["", "errors:", *(f"  {e}" for e in results.errors)]
    return "\n".join(parts)


def markdown_ratios(results: RunResults) -> str:
    """The run's ratios as a Markdown table: what holds from one machine to
    another, where absolute times do not."""
    header = ["", *(c.label for c in results.configs)]
    return table.render(header, [("", _cells(RATIO_ROWS, results.configs))], markdown=True)


def _goal_shown(goal: Goal) -> str:
    if goal.ratio_to_limit is not None:  # a time: as a share of its limit
        return f"{goal.ratio_to_limit:.2f} of the limit"
    return f"{goal.value} (goal {goal.limit})"


def markdown_goals(results: RunResults) -> str:
    return "\n".join(f"- **{g.status}** - {g.goal}: {_goal_shown(g)}" for g in results.goals)


def write_chart(results: RunResults, path: Path) -> None:
    """Bars of each path's median cost per frame, configurations in order of
    frame size (two of them can share a size), with the memcpy limit and the
    shared-memory-slot copy drawn across them as lines."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    configs = sorted(results.configs, key=lambda c: c.frame_bytes)
    positions = list(range(len(configs)))

    def medians(path: str, pick: Callable[[CallFigures], Summary | None]) -> list[float | None]:
        return [None if path not in c.calls else median_of(pick(c.calls[path])) for c in configs]

    bars = [
        ("vemo send", medians("vemo", lambda f: f.send_ms), "tab:blue"),
        ("vemo receive", medians("vemo", lambda f: f.receive_ms), "tab:cyan"),
        ("usual send (PyOpenGL + shared_memory)", medians("usual", lambda f: f.send_ms), "tab:red"),
        ("usual receive", medians("usual", lambda f: f.receive_ms), "tab:orange"),
    ]
    width = 0.8 / len(bars)
    figure, axes = plt.subplots(figsize=(10, 5.5))
    for index, (name, values, colour) in enumerate(bars):
        offset = (index - (len(bars) - 1) / 2) * width
        points = [(x + offset, v) for x, v in zip(positions, values, strict=True) if v is not None]
        if points:
            xs, ys = zip(*points, strict=True)
            axes.bar(xs, ys, width=width, label=name, color=colour)
    lines: list[tuple[str, list[float | None], dict[str, Any]]] = [
        ("memcpy (the limit)", [median_of(c.memcpy_ms) for c in configs],
         dict(color="black", linewidth=2, marker="_", markersize=30)),
        ("memcpy into 3 shared-memory slots", medians("vemo", lambda f: f.shm_memcpy_ms),
         dict(color="gray", linewidth=1.5, linestyle=":", marker="_", markersize=30)),
    ]
    for name, values, style in lines:
        points = [(x, v) for x, v in zip(positions, values, strict=True) if v is not None]
        if points:
            axes.plot(*zip(*points, strict=True), label=name, **style)
    axes.set_xticks(positions)
    axes.set_xticklabels([f"{c.label}\n{c.frame_bytes / 2**20:.1f} MiB" for c in configs], fontsize=8)
    axes.set_yscale("log")
    axes.set_ylabel("median wall time per frame (ms)")
    axes.set_title("Cost of sharing one frame, by size")
    axes.grid(True, axis="y", which="both", alpha=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
