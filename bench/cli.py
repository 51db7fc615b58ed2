"""Command line of the benchmark: runs every measurement in one go and
writes the table, the JSON and the chart."""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

from bench import goals, report
from bench.formats import DEFAULT_CONFIGS, FrameConfig, parse_configs
from bench.namespace import private_namespace
from bench.paths import PATHS

REPO_ROOT = Path(__file__).resolve().parent.parent


def _arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m bench",
        description="How close vemo's send and receive come to a plain memory copy, "
                    "and how far ahead of the usual Python way.")
    parser.add_argument("--quick", action="store_true",
                        help="fewer frames per measurement: the whole run takes under a minute")
    parser.add_argument("--configs", default=DEFAULT_CONFIGS, metavar="WxH:FORMAT,...",
                        help="frame configurations, formats rgba8, rgba16f, rgba32f "
                             f"(default: {DEFAULT_CONFIGS}); a tiny list makes a smoke run")
    parser.add_argument("--out", type=Path, default=REPO_ROOT / "bench" / "results",
                        help="directory for results.json, cost_per_frame.png and ratios.md")
    parser.add_argument("--frames", type=int, help="timed calls per configuration and path")
    parser.add_argument("--e2e-seconds", type=float,
                        help="time each path streams per configuration, split over the rounds")
    parser.add_argument("--e2e-rounds", type=int,
                        help="alternating runs of the two paths per configuration (default 4, 2 with --quick)")
    parser.add_argument("--memory-frames", type=int,
                        help="frames of the memory check (default 10000, 1000 with --quick)")
    parser.add_argument("--poll-us", type=float, default=100.0,
                        help="receiver's pause between two polls that found nothing new")
    arguments = parser.parse_args(argv)
    defaults = {"frames": (20, 150), "e2e_seconds": (1.5, 6.0), "e2e_rounds": (2, 4),
                "memory_frames": (1000, 10000)}
    for name, (quick, full) in defaults.items():
        if getattr(arguments, name) is None:
            setattr(arguments, name, quick if arguments.quick else full)
    try:
        arguments.configs = parse_configs(arguments.configs)
    except ValueError as error:
        parser.error(str(error))
    for name, least in (("frames", 2), ("memory_frames", 2), ("e2e_rounds", 1)):
        if getattr(arguments, name) < least:
            parser.error(f"--{name.replace('_', '-')} must be at least {least}")
    if arguments.e2e_seconds <= 0:
        parser.error("--e2e-seconds must be positive")
    return arguments


def _log(message: str) -> None:
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def _describe_config(config: FrameConfig) -> dict:
    return {"key": config.key, "label": config.label, "width": config.width, "height": config.height,
            "format": config.fmt.name, "gl_internal_format": config.fmt.gl_internal,
            "frame_bytes": config.frame_bytes, "calls": {}, "e2e": {}}


def _measure_calls(arguments, configs: list[dict], errors: list[str]):
    from bench.gl_context import create_context
    from bench.in_process import measure_calls

    ctx = create_context()
    gl_info = dict(ctx.info)
    for config, entry in zip(arguments.configs, configs):
        _log(f"calls: {config.label}")
        for path in PATHS:
            result = measure_calls(ctx, path, config, arguments.frames, warmup=3)
            if result["error"]:
                errors.append(f"{path} calls at {config.label}: {result['error']}")
            if result["wrong_frames"]:
                errors.append(f"{path} calls at {config.label}: {result['wrong_frames']} frames "
                              "arrived with the wrong frame number")
            entry["calls"][path] = result
        entry["memcpy_ms"] = entry["calls"]["vemo"]["memcpy_ms"]
    ctx.release()
    return gl_info


def _measure_e2e(arguments, configs: list[dict], errors: list[str]) -> dict:
    from bench.e2e import WorkerDied, WorkerPair

    from bench.e2e import analyze

    pair = WorkerPair()
    poll_s = arguments.poll_us / 1e6
    round_s = arguments.e2e_seconds / arguments.e2e_rounds
    try:
        for config, entry in zip(arguments.configs, configs):
            rounds = {path: [] for path in PATHS}
            failed = {}
            for index in range(arguments.e2e_rounds):
                # Alternate which path goes first, so neither always runs
                # in the wake of the other.
                for path in PATHS if index % 2 == 0 else PATHS[::-1]:
                    if path in failed:
                        continue
                    _log(f"end to end: {config.label}, {path}, round {index + 1}/{arguments.e2e_rounds}")
                    try:
                        run = pair.run(path, config, round_s, max_frames=1_000_000, poll_interval_s=poll_s)
                    except WorkerDied as death:
                        run = {"error": f"worker died: {death}"}
                        pair.close()
                        pair = WorkerPair()
                    if "error" in run:
                        failed[path] = run["error"]
                    else:
                        rounds[path].append((run["sent"], run["received"]))
            for path in PATHS:
                if path in failed:
                    errors.append(f"{path} end to end at {config.label}: {failed[path]}")
                    entry["e2e"][path] = {"error": failed[path]}
                else:
                    entry["e2e"][path] = analyze(rounds[path])

        smallest = min(arguments.configs, key=lambda c: c.frame_bytes)
        _log(f"memory: {arguments.memory_frames} frames of {smallest.label}")
        try:
            run = pair.run("vemo", smallest, duration_s=3600.0, max_frames=arguments.memory_frames,
                           rss_every=max(1, arguments.memory_frames // 100), poll_interval_s=poll_s)
        except WorkerDied as death:
            run = {"error": f"worker died: {death}"}
        if "error" in run:
            errors.append(f"memory check: {run['error']}")
            memory = {"error": run["error"]}
        else:
            memory = analyze([(run["sent"], run["received"])])
        memory["label"] = smallest.label
        return memory
    finally:
        pair.close()


def main(argv: list[str] | None = None) -> int:
    arguments = _arguments(argv)
    with private_namespace():
        return _run(arguments, argv)


def _run(arguments: argparse.Namespace, argv: list[str] | None) -> int:
    arguments.out.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    load_at_start = os.getloadavg()

    configs = [_describe_config(c) for c in arguments.configs]
    errors: list[str] = []
    gl_info = _measure_calls(arguments, configs, errors)
    memory = _measure_e2e(arguments, configs, errors)

    from bench.machine import describe

    results = {
        "command": " ".join(["python -m bench", *(argv if argv is not None else sys.argv[1:])]),
        "mode": "quick" if arguments.quick else "full",
        "settings": {"frames": arguments.frames, "e2e_seconds": arguments.e2e_seconds,
                     "e2e_rounds": arguments.e2e_rounds,
                     "memory_frames": arguments.memory_frames, "poll_us": arguments.poll_us},
        "machine": describe(gl_info),
        "configs": configs,
        "memory": memory,
        "errors": errors,
    }
    for entry in configs:
        entry["ratios"] = goals.ratios_of(entry)
    results["goals"] = goals.evaluate(results)
    results["machine"]["load_average_at_start"] = load_at_start
    results["machine"]["load_average_at_end"] = os.getloadavg()
    results["duration_s"] = round(time.monotonic() - started, 1)

    report.write_json(results, arguments.out / "results.json")
    report.write_chart(results, arguments.out / "cost_per_frame.png")
    (arguments.out / "ratios.md").write_text(
        f"{report.markdown_ratios(results)}\n\n{report.markdown_goals(results)}\n")
    print(report.render(results))
    print(f"\nwritten: results.json, cost_per_frame.png and ratios.md in {arguments.out} "
          f"({results['duration_s']} s)")
    return 1 if errors else 0
