"""Command line of the benchmark: runs every measurement in one go and
writes the table, the JSON and the chart."""
from __future__ import annotations

import argparse
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

from bench.hosts import pipewire
from bench.hosts.gstreamer import PAIRS as GST_PAIRS
from bench.hosts.gstreamer import GstreamerResults, parse_sizes
from bench.measure.formats import DEFAULT_CONFIGS, FrameConfig, parse_configs
from bench.measure.namespace import private_namespace
from bench.measure.paths import PATHS
from bench.report import goals, report
from bench.report.progress import RunProgress
from bench.report.results import (
    ConfigResult,
    ImageSizeResult,
    MemoryCheck,
    RunResults,
    Settings,
    WaitingResults,
    write_json,
)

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
    parser.add_argument("--gst-sizes", default="1920x1080,3840x2160", metavar="WxH,...|none",
                        help="frame sizes of the GStreamer pairs (vemosink/vemosrc against "
                             "shmsink/shmsrc); none leaves them out")
    parser.add_argument("--gst-seconds", type=float,
                        help="time each GStreamer pair is measured (default 4, 1.5 with --quick)")
    parser.add_argument("--image-sizes", default="1920x1080,3840x2160", metavar="WxH,...",
                        help="RGBA8 sizes of the memory-image measurements (the package vemo); "
                             "'none' leaves them out")
    parser.add_argument("--gpu-configs", default="1920x1080:rgba8,3840x2160:rgba8", metavar="WxH:FORMAT,...",
                        help="configurations of the GPU path against the shared-memory path "
                             "(texture frames, two processes); 'none' leaves them out")
    parser.add_argument("--waiting-seconds", type=float,
                        help="how long each receiver of the waiting measurement (waiting against "
                             "polling, frame sync) follows the sender (default 3, 1 with --quick); "
                             "0 leaves it out")
    parser.add_argument("--pw-sizes", default="1920x1080,3840x2160", metavar="WxH,...|none",
                        help="RGBA8 sizes of the PipeWire rows (vemo-pipewire against pipewiresink/pipewiresrc "
                             "and vemosrc ! pipewiresink); none leaves them out")
    parser.add_argument("--pw-seconds", type=float,
                        help="time each PipeWire path is measured (default 3, 1 with --quick)")
    arguments = parser.parse_args(argv)
    defaults = {"pw_seconds": (1.0, 3.0), "frames": (20, 150), "e2e_seconds": (1.5, 6.0), "e2e_rounds": (2, 4),
                "memory_frames": (1000, 10000), "waiting_seconds": (1.0, 3.0),
                "gst_seconds": (1.5, 4.0)}
    for name, (quick, full) in defaults.items():
        if getattr(arguments, name) is None:
            setattr(arguments, name, quick if arguments.quick else full)
    try:
        arguments.configs = parse_configs(arguments.configs)
        arguments.image_sizes = () if arguments.image_sizes == "none" else tuple(
            (c.width, c.height) for c in parse_configs(
                ",".join(f"{size}:rgba8" for size in arguments.image_sizes.split(","))))
        arguments.gpu_configs = [] if arguments.gpu_configs == "none" else parse_configs(arguments.gpu_configs)
    except ValueError as error:
        parser.error(str(error))
    for name, least in (("frames", 2), ("memory_frames", 2), ("e2e_rounds", 1)):
        if getattr(arguments, name) < least:
            parser.error(f"--{name.replace('_', '-')} must be at least {least}")
    if arguments.e2e_seconds <= 0:
        parser.error("--e2e-seconds must be positive")
    if arguments.waiting_seconds < 0:
        parser.error("--waiting-seconds must not be negative")
    if arguments.gst_seconds <= 0:
        parser.error("--gst-seconds must be positive")
    try:
        arguments.gst_sizes = [] if arguments.gst_sizes == "none" else parse_sizes(arguments.gst_sizes)
        arguments.pw_sizes = [] if arguments.pw_sizes == "none" else parse_sizes(arguments.pw_sizes)
    except ValueError as error:
        parser.error(f"--gst-sizes: {error}")
    return arguments


@dataclass(frozen=True)
class Options:
    quick: bool
    configs: list[FrameConfig]
    out: Path
    settings: Settings
    gst_sizes: list[tuple[int, int]]
    gst_seconds: float
    gpu_configs: list[FrameConfig] = field(default_factory=list)
    pw_sizes: list[tuple[int, int]] = field(default_factory=list)
    pw_seconds: float = 3.0


def _options(argv: list[str] | None) -> Options:
    arguments = _arguments(argv)
    return Options(quick=arguments.quick, configs=arguments.configs, out=arguments.out,
                   settings=Settings(frames=arguments.frames, e2e_seconds=arguments.e2e_seconds,
                                     e2e_rounds=arguments.e2e_rounds,
                                     memory_frames=arguments.memory_frames,
                                     poll_us=arguments.poll_us,
                                     image_sizes=arguments.image_sizes,
                                     gpu_configs=tuple(c.label for c in arguments.gpu_configs),
                                     waiting_seconds=arguments.waiting_seconds),
                   gst_sizes=arguments.gst_sizes, gst_seconds=arguments.gst_seconds,
                   gpu_configs=arguments.gpu_configs, pw_sizes=arguments.pw_sizes,
                   pw_seconds=arguments.pw_seconds)


# The run is a sequence of measurements, each announcing its steps on the
# progress display; _steps counts them all beforehand. A new measurement
# adds its count there, a call in _run and a field in RunResults.

def _steps(options: Options) -> int:
    from bench.measure.images_e2e import IMAGE_PATHS

    configs, paths = len(options.configs), len(PATHS)
    images = len(options.settings.image_sizes) * (1 + len(IMAGE_PATHS) * options.settings.e2e_rounds)
    from bench.measure.waiting import steps as waiting_steps

    waiting = waiting_steps() if options.settings.waiting_seconds > 0 else 0
    gst_steps = len(options.gst_sizes) * len(GST_PAIRS)
    return (configs * paths + configs * paths * options.settings.e2e_rounds + 1 + images + waiting
            + gst_steps + len(options.gpu_configs) + pipewire.steps(options.pw_sizes))


def _describe_config(config: FrameConfig) -> ConfigResult:
    return ConfigResult(key=config.key, label=config.label, width=config.width, height=config.height,
                        format=config.fmt.name, gl_internal_format=config.fmt.gl_internal,
                        frame_bytes=config.frame_bytes)


def _measure_calls(options: Options, configs: list[ConfigResult], errors: list[str],
                   progress: RunProgress) -> dict[str, object]:
    from bench.measure.gl_context import create_context
    from bench.measure.in_process import measure_calls

    ctx = create_context()
    gl_info = dict(ctx.info)
    for config, entry in zip(options.configs, configs, strict=True):
        for path in PATHS:
            progress.step(f"calls: {config.label}, {path}")
            result = measure_calls(ctx, path, config, options.settings.frames, warmup=3)
            if result.error:
                errors.append(f"{path} calls at {config.label}: {result.error}")
            if result.wrong_frames:
                errors.append(f"{path} calls at {config.label}: {result.wrong_frames} frames "
                              "arrived with the wrong frame number")
            entry.calls[path] = result
    ctx.release()
    return gl_info


def _measure_e2e(options: Options, configs: list[ConfigResult], errors: list[str],
                 progress: RunProgress) -> MemoryCheck:
    from bench.measure.e2e import RunFailed, WorkerDied, WorkerPair, analyze
    from bench.measure.e2e_worker import ReceivedRun, SentRun

    settings = options.settings
    pair = WorkerPair()
    poll_s = settings.poll_us / 1e6
    round_s = settings.e2e_seconds / settings.e2e_rounds
    try:
        for config, entry in zip(options.configs, configs, strict=True):
            rounds: dict[str, list[tuple[SentRun, ReceivedRun]]] = {path: [] for path in PATHS}
            for index in range(settings.e2e_rounds):
                # Alternate which path goes first, so neither always runs
                # in the wake of the other.
                for path in PATHS if index % 2 == 0 else PATHS[::-1]:
                    progress.step(f"end to end: {config.label}, {path}, "
                                  f"round {index + 1}/{settings.e2e_rounds}")
                    if path in entry.e2e_errors:
                        continue
                    try:
                        rounds[path].append(pair.run(path, config, round_s, max_frames=1_000_000,
                                                     poll_interval_s=poll_s))
                    except WorkerDied as death:
                        entry.e2e_errors[path] = f"worker died: {death}"
                        pair.close()
                        pair = WorkerPair()
                    except RunFailed as failure:
                        entry.e2e_errors[path] = str(failure)
            for path in PATHS:
                if path in entry.e2e_errors:
                    errors.append(f"{path} end to end at {config.label}: {entry.e2e_errors[path]}")
                else:
                    entry.e2e[path] = analyze(rounds[path])

        smallest = min(options.configs, key=lambda c: c.frame_bytes)
        progress.step(f"memory: {settings.memory_frames} frames of {smallest.label}")
        try:
            run = pair.run("vemo", smallest, duration_s=3600.0, max_frames=settings.memory_frames,
                           rss_every=max(1, settings.memory_frames // 100), poll_interval_s=poll_s)
        except RunFailed as failure:
            error = f"worker died: {failure}" if isinstance(failure, WorkerDied) else str(failure)
            errors.append(f"memory check: {error}")
            return MemoryCheck(label=smallest.label, error=error)
        figures = analyze([run])
        return MemoryCheck(label=smallest.label, frames_sent=figures.frames_sent,
                           frames_delivered=figures.frames_delivered,
                           sender_rss=figures.sender_rss, receiver_rss=figures.receiver_rss)
    finally:
        pair.close()


def _measure_gstreamer(options: Options, errors: list[str],
                       progress: RunProgress) -> GstreamerResults | None:
    from bench.hosts.gstreamer import measure

    if not options.gst_sizes:
        return None
    results = measure(options.gst_sizes, options.gst_seconds, step=progress.step)
    for size in results.sizes:
        for figures in size.pairs.values():
            if figures.error:
                errors.append(f"GStreamer {figures.pair} at {size.label}: {figures.error}")
    if results.error:
        # Not an error of the run: the plugin is simply not installed here.
        for _ in range(len(options.gst_sizes) * len(GST_PAIRS)):
            progress.step(f"GStreamer: {results.error}")
    return results


def _measure_images(options: Options, errors: list[str], progress: RunProgress) -> list[ImageSizeResult]:
    """Memory images through the package vemo: calls in this process, then
    numpy to numpy between two processes against the usual way."""
    from bench.measure.images import measure_image_calls
    from bench.measure.images_e2e import IMAGE_PATHS, combined, stream

    settings = options.settings
    measured = []
    for width, height in settings.image_sizes:
        size = ImageSizeResult(label=f"{width}x{height}", width=width, height=height,
                               frame_bytes=width * height * 4)
        progress.step(f"images: calls at {size.label}")
        size.calls = measure_image_calls(width, height, settings.frames, warmup=3)
        if size.calls.error:
            errors.append(f"image calls at {size.label}: {size.calls.error}")
        if size.calls.wrong_frames:
            errors.append(f"image calls at {size.label}: {size.calls.wrong_frames} frames "
                          "arrived with the wrong frame number")
        runs: dict[str, list] = {path: [] for path in IMAGE_PATHS}
        round_s = settings.e2e_seconds / settings.e2e_rounds
        for index in range(settings.e2e_rounds):
            for path in IMAGE_PATHS if index % 2 == 0 else IMAGE_PATHS[::-1]:
                progress.step(f"images end to end: {size.label}, {path}, "
                              f"round {index + 1}/{settings.e2e_rounds}")
                runs[path].append(stream(path, width, height, round_s, settings.poll_us / 1e6))
        for path in IMAGE_PATHS:
            size.e2e[path] = combined(runs[path])
            if size.e2e[path].error:
                errors.append(f"images end to end at {size.label}, {path}: {size.e2e[path].error}")
        size.ratios = goals.image_ratios_of(size)
        measured.append(size)
    return measured


def _measure_gpu_paths(options: Options, errors: list[str], progress: RunProgress) -> list:
    """Texture frames on the GPU path and on the shared-memory path, two
    processes each, in the same run."""
    from bench.measure.gpu_path import measure_gpu_paths

    settings = options.settings
    measured = []
    for config in options.gpu_configs:
        progress.step(f"GPU path against shared memory: {config.label}")
        result = measure_gpu_paths(config, settings.e2e_seconds, settings.e2e_rounds)
        for path, figures in result.paths.items():
            if figures.error:
                errors.append(f"{path} path at {config.label}: {figures.error}")
        measured.append(result)
    return measured


def _measure_waiting(options: Options, errors: list[str], progress: RunProgress) -> WaitingResults | None:
    """Receivers that wait against receivers that poll, and frame sync's cost."""
    if options.settings.waiting_seconds <= 0:
        return None
    from bench.measure.waiting import MODE_LABELS, measure_waiting

    waiting = measure_waiting(options.settings.waiting_seconds, progress.step)
    for run in waiting.runs:
        if run.error:
            errors.append(f"waiting, {run.receivers} receiver(s), {MODE_LABELS[run.mode]}: {run.error}")
    for sync in waiting.frame_sync:
        if sync.error:
            errors.append(f"frame sync {'on' if sync.frame_sync else 'off'}: {sync.error}")
    return waiting


def main(argv: list[str] | None = None) -> int:
    options = _options(argv)
    with private_namespace():
        return _run(options, argv)


def _run(options: Options, argv: list[str] | None) -> int:
    options.out.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    load_at_start = os.getloadavg()

    configs = [_describe_config(c) for c in options.configs]
    errors: list[str] = []
    with RunProgress(_steps(options)) as progress:
        gl_info = _measure_calls(options, configs, errors, progress)
        memory = _measure_e2e(options, configs, errors, progress)
        gstreamer = _measure_gstreamer(options, errors, progress)
        images = _measure_images(options, errors, progress)
        gpu_paths = _measure_gpu_paths(options, errors, progress)
        waiting = _measure_waiting(options, errors, progress)
        # The PipeWire rows keep a file and a table of their own; a path that
        # cannot run here is a row with its reason, not an error of the run.
        pw_results = pipewire.measure(options.pw_sizes, options.pw_seconds, progress.step) if options.pw_sizes else None

    from bench.report.machine import describe

    machine = describe(gl_info)
    machine.load_average_at_start = load_at_start
    machine.load_average_at_end = os.getloadavg()
    for entry in configs:
        entry.ratios = goals.ratios_of(entry)
    results = RunResults(
        command=" ".join(["python -m bench", *(argv if argv is not None else sys.argv[1:])]),
        mode="quick" if options.quick else "full",
        settings=options.settings,
        machine=machine,
        configs=configs,
        memory=memory,
        errors=errors,
        gstreamer=gstreamer,
        images=images or None,
        gpu_paths=gpu_paths or None,
        waiting=waiting,
    )
    results.goals = goals.evaluate(results)
    results.duration_s = round(time.monotonic() - started, 1)

    write_json(results, options.out / "results.json")
    report.write_chart(results, options.out / "cost_per_frame.png")
    (options.out / "ratios.md").write_text(
        f"{report.markdown_ratios(results)}\n\n"
        + (f"{report.image_table(results, markdown=True)}\n\n" if results.images else "")
        + (f"{report.waiting_table(results, markdown=True)}\n\n" if results.waiting else "")
        + f"{report.markdown_goals(results)}\n")
    print(report.render(results))
    from bench.measure.vulkan import run_and_report

    # The Vulkan rows, at the GPU path's RGBA8 sizes, measured after the rest and printed (and
    # written to vulkan.md) beside them.
    vulkan_sizes = [(c.width, c.height) for c in options.gpu_configs if c.fmt.name == "rgba8"]
    if vulkan_sizes:
        window = options.settings.e2e_seconds / options.settings.e2e_rounds
        print("\n" + run_and_report(window, options.out, errors, vulkan_sizes))
    if pw_results is not None:
        pipewire.write_json(pw_results, options.out / "pipewire.json")
        print("\n" + pipewire.table(pw_results))
    print(f"\nwritten: results.json, cost_per_frame.png and ratios.md in {options.out} "
          f"({results.duration_s} s)")
    return 1 if errors else 0
