"""End to end, this tree's `_vemo_core` against another build of it, in
alternating rounds:

    python -m bench.measure.side_by_side --other DIR [--configs 1920x1080:rgba8,3840x2160:rgba8]
                                         [--seconds 3] [--rounds 3]

DIR holds the other `_vemo_core`, built for the same Python (an earlier
commit's: copy `_vemo_core.*.so` out of its venv's site-packages). Each round
runs the other module, then this one, each in fresh worker processes (the
other one first on PYTHONPATH), and prints the figures of both with the load
average they were measured under. On a shared machine two runs of one build
differ by more than two builds do, so only rounds taken one after another in
the same sitting compare: the medians over the rounds are printed last.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
FIGURES = ("delivered_fps", "send_rate_fps", "receiver_cpu_ms_per_frame")


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.measure.side_by_side")
    parser.add_argument("--other", help="directory holding the other _vemo_core")
    parser.add_argument("--configs", default="1920x1080:rgba8,3840x2160:rgba8", help="WxH:FORMAT,...")
    parser.add_argument("--seconds", type=float, default=3.0, help="streaming time of each run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--one", help=argparse.SUPPRESS)  # a single run, in a child: its figures as JSON
    arguments = parser.parse_args()
    if arguments.one:
        print(json.dumps(_one_run(arguments.one, arguments.seconds)))
        return
    if not arguments.other:
        parser.error("--other DIR is required")
    other = Path(arguments.other).resolve()
    if not any(other.glob("_vemo_core.*")):
        parser.error(f"no _vemo_core in {other}")
    for config in arguments.configs.split(","):
        runs: dict[str, list[dict[str, float]]] = {"other": [], "this": []}
        for round_number in range(1, arguments.rounds + 1):
            for side in runs:
                load = os.getloadavg()[0]
                figures, module = _run_in_child(config, arguments.seconds, other if side == "other" else None)
                runs[side].append(figures)
                print(f"{config} round {round_number} {side:5}: load {load:5.1f}  " + _shown(figures)
                      + f"  ({module})", flush=True)
        for side, side_runs in runs.items():
            medians = {name: statistics.median(run[name] for run in side_runs) for name in FIGURES}
            print(f"{config} median   {side:5}:             " + _shown(medians), flush=True)


def _shown(figures: dict[str, float]) -> str:
    return (f"delivered {figures['delivered_fps']:7.1f} fps, sent {figures['send_rate_fps']:7.1f} fps, "
            f"receiver CPU {figures['receiver_cpu_ms_per_frame']:.3f} ms/frame")


def _run_in_child(config: str, seconds: float, other: Path | None) -> tuple[dict[str, float], str]:
    """The figures of one run and where its module came from."""
    env = dict(os.environ)
    if other is not None:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(other), env.get("PYTHONPATH", "")) if p)
    run = subprocess.run([sys.executable, "-m", "bench.measure.side_by_side", "--one", config,
                          "--seconds", str(seconds)],
                         cwd=REPO_ROOT, env=env, capture_output=True, text=True, timeout=seconds * 4 + 300)
    if run.returncode != 0:
        raise SystemExit(f"the run of {config} failed:\n{run.stderr}")
    reply = json.loads(run.stdout.strip().splitlines()[-1])
    return reply["figures"], reply["module"]


def _one_run(config_text: str, seconds: float) -> dict[str, object]:
    import _vemo_core

    from bench.measure.e2e import WorkerPair, analyze
    from bench.measure.formats import parse_configs
    from bench.measure.namespace import private_namespace

    (config,) = parse_configs(config_text)
    with private_namespace():
        pair = WorkerPair()
        try:
            rounds = [pair.run("vemo", config, seconds, max_frames=1_000_000)]
        finally:
            pair.close()
    stream = analyze(rounds)
    figures = {name: getattr(stream, name) for name in FIGURES}
    if any(value is None for value in figures.values()):
        raise SystemExit(f"no frame delivered: {figures}")
    return {"figures": figures, "module": str(Path(_vemo_core.__file__).parent)}


if __name__ == "__main__":
    main()
