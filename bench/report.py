"""The results of a run as one table, as JSON and as a chart."""
from __future__ import annotations

import json
from pathlib import Path

from bench.stats import median_of


def _summary(summary: dict | None, digits: int = 2) -> str:
    if summary is None:
        return "-"
    return f"{summary['median']:.{digits}f} [{summary['p10']:.{digits}f}-{summary['p90']:.{digits}f}]"


def _number(value: float | None, digits: int = 2, suffix: str = "") -> str:
    return "-" if value is None else f"{value:.{digits}f}{suffix}"


def _pair(first: str, second: str) -> str:
    return f"{first} / {second}"


def _rows():
    """(row label, figure of one configuration) in table order."""
    def calls(c, path):
        return c["calls"].get(path, {})

    def e2e(c, path):
        return c["e2e"].get(path, {})

    def both(path_figure):
        return lambda c: _pair(path_figure(c, "vemo"), path_figure(c, "usual"))

    return [
        ("MiB per frame", lambda c: f"{c['frame_bytes'] / 2**20:.2f}"),
        ("memcpy ms  med [p10-p90]", lambda c: _summary(c["memcpy_ms"], 3)),
        ("memcpy into 3 shm slots ms", lambda c: _summary(calls(c, "vemo").get("shm_memcpy_ms"), 3)),
        ("memcpy ms beside usual calls", lambda c: _summary(calls(c, "usual").get("memcpy_ms"), 3)),
        ("send ms (wall)", lambda c: _summary(calls(c, "vemo").get("send_ms"))),
        ("send ms (library's own)", lambda c: _summary(calls(c, "vemo").get("send_reported_ms"))),
        ("receive ms (wall)", lambda c: _summary(calls(c, "vemo").get("receive_ms"))),
        ("receive ms (library's own)", lambda c: _summary(calls(c, "vemo").get("receive_reported_ms"))),
        ("send / memcpy", lambda c: _number(c["ratios"]["send_over_memcpy"], suffix=" x")),
        ("receive / memcpy", lambda c: _number(c["ratios"]["receive_over_memcpy"], suffix=" x")),
        ("send / memcpy into shm slots", lambda c: _number(c["ratios"]["send_over_shm_memcpy"], suffix=" x")),
        ("streaming send / memcpy", lambda c: _number(c["ratios"].get("e2e_send_over_memcpy"), suffix=" x")),
        ("streaming receive / memcpy", lambda c: _number(c["ratios"].get("e2e_receive_over_memcpy"), suffix=" x")),
        ("usual send ms (wall)", lambda c: _summary(calls(c, "usual").get("send_ms"))),
        ("usual receive ms (wall)", lambda c: _summary(calls(c, "usual").get("receive_ms"))),
        ("usual send / memcpy", lambda c: _number(c["ratios"]["usual_send_over_memcpy"], suffix=" x")),
        ("usual receive / memcpy", lambda c: _number(c["ratios"]["usual_receive_over_memcpy"], suffix=" x")),
        ("e2e sent fps  vemo / usual", both(lambda c, p: _number(e2e(c, p).get("send_rate_fps"), 1))),
        ("e2e delivered fps  vemo / usual", both(lambda c, p: _number(e2e(c, p).get("delivered_fps"), 1))),
        ("e2e rate vemo / usual, per round", lambda c: _number(c["ratios"]["e2e_rate_over_usual"], suffix=" x")),
        ("latency ms  vemo", lambda c: _summary(e2e(c, "vemo").get("latency_ms"))),
        ("latency ms  usual", lambda c: _summary(e2e(c, "usual").get("latency_ms"))),
        ("e2e send ms  vemo", lambda c: _summary(e2e(c, "vemo").get("send_ms"))),
        ("e2e receive ms  vemo", lambda c: _summary(e2e(c, "vemo").get("receive_ms"))),
        ("sender CPU ms/frame  vemo / usual",
         both(lambda c, p: _number(e2e(c, p).get("sender_cpu_ms_per_frame")))),
        ("receiver CPU ms/frame  vemo / usual",
         both(lambda c, p: _number(e2e(c, p).get("receiver_cpu_ms_per_frame")))),
        ("torn / delivered  vemo", lambda c: _torn(e2e(c, "vemo"))),
        ("torn / delivered  usual", lambda c: _torn(e2e(c, "usual"))),
    ]


def _torn(run: dict) -> str:
    if "frames_delivered" not in run:
        return "-"
    text = f"{run['torn_frames']} / {run['frames_delivered']}"
    if run.get("corrupt_frames"):
        text += f" ({run['corrupt_frames']} corrupt)"
    if run.get("receive_failures"):
        text += f"; {run['receive_failures']} failed"
        if run.get("torn_after_failed_receive"):
            text += f", {run['torn_after_failed_receive']} left torn"
    return text


def table(results: dict) -> str:
    configs = results["configs"]
    header = ["", *(c["label"] for c in configs)]
    lines = [header] + [[label, *(figure(c) for c in configs)] for label, figure in _rows()]
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    rendered = ["  ".join(cell.ljust(widths[i]) if i == 0 else cell.rjust(widths[i])
                          for i, cell in enumerate(line)) for line in lines]
    rendered.insert(1, "-" * len(rendered[0]))
    return "\n".join(rendered)


def memory_lines(results: dict) -> list[str]:
    memory = results.get("memory")
    if not memory:
        return []
    if memory.get("error"):
        return [f"memory: {memory['error']}"]
    lines = [f"memory over {memory['frames_sent']} frames sent, {memory['frames_delivered']} delivered "
             f"({memory['label']}):"]
    for side in ("sender", "receiver"):
        rss = memory.get(f"{side}_rss")
        if rss:
            lines.append(f"  {side:8s} RSS {rss['baseline_bytes'] / 2**20:.1f} MiB -> "
                         f"{rss['final_bytes'] / 2**20:.1f} MiB (peak {rss['peak_bytes'] / 2**20:.1f}), "
                         f"growth {rss['growth_bytes'] / 1024:+.0f} KiB over {rss['frames_observed']} frames")
    return lines


def goal_lines(results: dict) -> list[str]:
    return [f"  [{g['status']:>4}] {g['goal']}: {g['value']} (goal {g['limit']})" for g in results["goals"]]


def machine_line(results: dict) -> str:
    m = results["machine"]
    start, end = m.get("load_average_at_start"), m.get("load_average_at_end")
    load = "" if start is None else f"; load average {start[0]:.1f} at start, {end[0]:.1f} at end"
    return (f"{m['cpu']}, {m['cpus_usable']} CPUs, {m['memory_gib']:.0f} GiB; {m['gl_renderer']}; "
            f"Python {m['python']}{load}")


def render(results: dict) -> str:
    parts = [machine_line(results), "", table(results), "", *memory_lines(results), "", "goals:", *goal_lines(results)]
    if results["errors"]:
        parts += ["", "errors:", *(f"  {e}" for e in results["errors"])]
    return "\n".join(parts)


def write_json(results: dict, path: Path) -> None:
    path.write_text(json.dumps(results, indent=2) + "\n")


def write_chart(results: dict, path: Path) -> None:
    """Bars of each path's median cost per frame, configurations in order of
    frame size (two of them can share a size), with the memcpy limit and the
    shared-memory-slot copy drawn across them as lines."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    configs = sorted(results["configs"], key=lambda c: c["frame_bytes"])
    positions = list(range(len(configs)))

    def calls(path, figure):
        return [median_of(c["calls"].get(path, {}).get(figure)) for c in configs]

    bars = [
        ("vemo send", calls("vemo", "send_ms"), "tab:blue"),
        ("vemo receive", calls("vemo", "receive_ms"), "tab:cyan"),
        ("usual send (PyOpenGL + shared_memory)", calls("usual", "send_ms"), "tab:red"),
        ("usual receive", calls("usual", "receive_ms"), "tab:orange"),
    ]
    width = 0.8 / len(bars)
    figure, axes = plt.subplots(figsize=(10, 5.5))
    for index, (name, values, colour) in enumerate(bars):
        offset = (index - (len(bars) - 1) / 2) * width
        points = [(x + offset, v) for x, v in zip(positions, values) if v is not None]
        if points:
            xs, ys = zip(*points)
            axes.bar(xs, ys, width=width, label=name, color=colour)
    for name, values, style in (
        ("memcpy (the limit)", [median_of(c["memcpy_ms"]) for c in configs],
         dict(color="black", linewidth=2, marker="_", markersize=30)),
        ("memcpy into 3 shared-memory slots", calls("vemo", "shm_memcpy_ms"),
         dict(color="gray", linewidth=1.5, linestyle=":", marker="_", markersize=30)),
    ):
        points = [(x, v) for x, v in zip(positions, values) if v is not None]
        if points:
            axes.plot(*zip(*points), label=name, **style)
    axes.set_xticks(positions)
    axes.set_xticklabels([f"{c['label']}\n{c['frame_bytes'] / 2**20:.1f} MiB" for c in configs], fontsize=8)
    axes.set_yscale("log")
    axes.set_ylabel("median wall time per frame (ms)")
    axes.set_title("Cost of sharing one frame, by size")
    axes.grid(True, axis="y", which="both", alpha=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def _ratio_text(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}"


def markdown_ratios(results: dict) -> str:
    """The run's ratios as a Markdown table: what holds from one machine to
    another, where absolute times do not."""
    def e2e(c, path, figure):
        return c["e2e"].get(path, {}).get(figure)

    def over(numerator, denominator):
        return None if numerator is None or not denominator else numerator / denominator

    def latency_over_bound(c):
        run = c["e2e"].get("vemo", {})
        latency, send, receive = (median_of(run.get(k)) for k in ("latency_ms", "send_ms", "receive_ms"))
        return over(latency, None if send is None or receive is None else send + receive)

    columns = [
        ("send / memcpy", lambda c: _ratio_text(c["ratios"]["send_over_memcpy"])),
        ("receive / memcpy", lambda c: _ratio_text(c["ratios"]["receive_over_memcpy"])),
        ("send / memcpy into shm slots", lambda c: _ratio_text(c["ratios"]["send_over_shm_memcpy"])),
        ("streaming send / memcpy", lambda c: _ratio_text(c["ratios"].get("e2e_send_over_memcpy"))),
        ("streaming receive / memcpy", lambda c: _ratio_text(c["ratios"].get("e2e_receive_over_memcpy"))),
        ("usual send / memcpy", lambda c: _ratio_text(c["ratios"]["usual_send_over_memcpy"])),
        ("e2e rate vemo / usual, per round", lambda c: _ratio_text(c["ratios"]["e2e_rate_over_usual"])),
        ("sender CPU usual / vemo", lambda c: _ratio_text(over(
            e2e(c, "usual", "sender_cpu_ms_per_frame"), e2e(c, "vemo", "sender_cpu_ms_per_frame")))),
        ("receiver CPU usual / vemo", lambda c: _ratio_text(over(
            e2e(c, "usual", "receiver_cpu_ms_per_frame"), e2e(c, "vemo", "receiver_cpu_ms_per_frame")))),
        ("latency / (send + receive)", lambda c: _ratio_text(latency_over_bound(c))),
        ("torn: vemo, usual", lambda c: f"{_torn(c['e2e'].get('vemo', {}))}, {_torn(c['e2e'].get('usual', {}))}"),
    ]
    lines = ["| | " + " | ".join(c["label"] for c in results["configs"]) + " |",
             "|---|" + "---:|" * len(results["configs"])]
    lines += [f"| {name} | " + " | ".join(figure(c) for c in results["configs"]) + " |"
              for name, figure in columns]
    return "\n".join(lines)


def markdown_goals(results: dict) -> str:
    def shown(goal):
        if "ratio_to_limit" in goal:  # a time: as a share of its limit
            return f"{goal['ratio_to_limit']:.2f} of the limit"
        return f"{goal['value']} (goal {goal['limit']})"

    return "\n".join(f"- **{g['status']}** - {g['goal']}: {shown(g)}" for g in results["goals"])
