"""What a vemo source costs OBS Studio, measured in a real OBS under Xvfb.

    python -m bench.hosts.obs_frame_time [--build build/obs-plugin] [--seconds 6]

Prints, for a 1920x1080 canvas at 30 frames a second:
  - OBS's own render time per frame (obs-websocket GetStats,
    averageFrameRenderTime) with an empty scene, with a 1920x1080 vemo
    source of a sender that published once (OBS only draws its texture),
    and with one of a sender streaming at OBS's frame rate (a frame is
    received into the texture every OBS frame);
  - with, in place of the vemo source, a 1920x1080 source that makes one
    plain texture-to-texture copy a frame and shows its result, as the vemo
    source shows each frame it receives, in OBS's graphics thread, in the
    frame's tick (bench/reference/obs_reference_copy.lua, loaded by OBS's script
    tool), and that copy's own median time: the reference the goal is
    judged against, one texture copy measured where and as the source's is
    made (its result drawn, its texels out of the caches);
  - for comparison, one 1920x1080 RGBA8 copy in a context of this process
    while OBS shows the streaming source, once an OBS frame: from memory
    into a texture (the copy a frame from shared memory needs) and from
    texture to texture, with the texture copy made back to back beside it;
  - the time from a sender's publish to the frame being on OBS's program
    picture, read back here through the plugin's program sender (so it
    includes one more OBS frame and one more transfer).
Goal: the vemo source adds no more than one texture copy to OBS's frame,
judged on the streaming vemo source's frame time against the reference
source's, round by round (a verdict only where the rounds agree), and on
the receive's own time in OBS's profiler against the reference copy's
(OBS logs it as it quits; the source begins a receive in the frame's tick
and finishes it when drawn, so the two halves are added).

Both senders run in every phase, so that the streaming one's CPU load is
the same for each. Needs the plugin built (scripts/setup.sh builds
build/obs-plugin).
"""
from __future__ import annotations

import argparse
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

from bench.hosts.obs_stamped_sender import STAMP_BITS, read_stamp
from bench.hosts.obs_studio import REPO_ROOT, Obs, wait_for
from bench.measure.gl_context import create_context
from bench.measure.namespace import private_namespace

WIDTH, HEIGHT, FPS = 1920, 1080, 30
STREAMING = "bench 1080p streaming"
STILL = "bench 1080p still"
PROGRAM = "OBS Program"
# One texture copy a frame in OBS's own graphics thread, timed there.
REFERENCE_SCRIPT = Path(__file__).resolve().parents[1] / "reference" / "obs_reference_copy.lua"
REFERENCE_KIND = "vemo_bench_reference_copy"


def measure_texture_copies_ms(pause_s: float, repeats: int = 30) -> tuple[float, float]:
    """Median times of one 1920x1080 RGBA8 upload from memory into a
    texture and of one texture-to-texture copy, each waited for, in a
    headless context of this machine's OpenGL, `pause_s` apart."""
    ctx = create_context()
    try:
        # Frames from another process come from memory, not this core's
        # caches: the uploads go round buffers that together exceed them.
        rng = np.random.default_rng(0)
        frames = [rng.integers(0, 256, WIDTH * HEIGHT * 4, dtype=np.uint8).tobytes() for _ in range(6)]
        turn = iter(range(10**9))
        source = ctx.texture((WIDTH, HEIGHT), 4)
        target = ctx.texture((WIDTH, HEIGHT), 4)
        read_fbo = ctx.framebuffer(color_attachments=[source])

        def timed(copy) -> float:
            times = []
            for _ in range(repeats + 3):
                ctx.finish()
                time.sleep(pause_s)
                start = time.perf_counter()
                copy()
                ctx.finish()
                times.append((time.perf_counter() - start) * 1000.0)
            return statistics.median(times[3:])

        upload = timed(lambda: source.write(frames[next(turn) % len(frames)]))
        texture_copy = timed(lambda: ctx.copy_framebuffer(target, read_fbo))
        read_fbo.release()
        return upload, texture_copy
    finally:
        ctx.release()


class StampedSender:
    """The streaming sender process, and when each frame went out."""

    def __init__(self, name: str, fps: int):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "bench.hosts.obs_stamped_sender", name, str(WIDTH), str(HEIGHT), str(fps)],
            cwd=REPO_ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.published: dict[int, int] = {}
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        if self.process.stdout is None:
            raise RuntimeError("the stamped sender was started without a pipe for its stdout")
        for line in self.process.stdout:
            frame, when = line.split()
            self.published[int(frame)] = int(when)

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=30)


def frame_render_ms(obs: Obs, seconds: float) -> float:
    """OBS's recent average render time, sampled over `seconds` after the
    scene settled, median of the samples."""
    time.sleep(2.0)
    samples = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        samples.append(obs.client.get_stats().average_frame_render_time)
        time.sleep(0.5)
    return statistics.median(samples)


def measure_latency_ms(sender: StampedSender, seconds: float) -> list[float]:
    """Publish to program, per frame: the program sender's frames are read
    back here as they come, and the stamp in each is looked up."""
    import _vemo_core

    ctx = create_context()
    receiver = _vemo_core.ReceiverWrapper(PROGRAM)
    texture = ctx.texture((WIDTH, HEIGHT), 4)
    fbo = ctx.framebuffer(color_attachments=[texture])
    latencies: list[float] = []
    seen: set[int] = set()
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if not receiver.is_updated():
                time.sleep(0.0005)
                continue
            try:
                receiver.receive_texture(texture.glo)
            except RuntimeError:
                continue
            arrived = time.monotonic_ns()
            # The program's top row is the texture's last, in OpenGL's order.
            row = np.frombuffer(fbo.read(viewport=(0, HEIGHT - 1, STAMP_BITS, 1), components=4),
                                dtype=np.uint8).reshape(STAMP_BITS, 4)
            frame = read_stamp(row)
            if frame in sender.published and frame not in seen:
                seen.add(frame)
                latencies.append((arrived - sender.published[frame]) / 1e6)
    finally:
        fbo.release()
        texture.release()
        ctx.release()
    return latencies


RECEIVE_HALVES = ("begin receive", "finish receive")


def profiled_receive_ms(log: str) -> dict[str, float] | None:
    """The plugin's receive of one frame into OBS's texture, from the
    profiler summary OBS logs as it quits: the median of each half, begun
    in the frame's tick and finished when the source is drawn."""
    medians = {}
    for half in RECEIVE_HALVES:
        # OBS writes a no-break space before each unit.
        found = re.search(rf"vemo_source: {half}: min=[\d.]+\s*ms, median=([\d.]+)\s*ms", log)
        if not found:
            return None
        medians[half] = float(found.group(1))
    return medians


def reference_copy_medians_ms(log: str) -> list[float]:
    """The in-OBS reference copy's logged medians, one per 60 frames."""
    return [float(m) for m in re.findall(r"vemo bench reference copy: median ([\d.]+) ms", log)]


def run(build: Path, seconds: float, rounds: int) -> int:
    with tempfile.TemporaryDirectory(prefix="vemo-obs-bench-") as home:
        obs = Obs(Path(home), build, canvas=(WIDTH, HEIGHT), fps=FPS, scripts=[REFERENCE_SCRIPT])
        obs.start()
        streaming, still = StampedSender(STREAMING, FPS), StampedSender(STILL, 0)
        try:
            client = obs.client
            sources = {"still": STILL, "streaming": STREAMING}
            client.create_scene("empty")
            for scene, sender_name in sources.items():
                client.create_scene(scene)
                client.create_input(scene, f"vemo {scene}", "vemo_source", {"sender_name": sender_name}, True)
            # A source of one plain texture copy a frame, in place of the
            # vemo source.
            client.create_scene("reference")
            client.create_input("reference", "reference copy", REFERENCE_KIND, {}, True)
            # The phases take turns, so that a change in the machine's load
            # falls on each of them alike.
            samples: dict[str, list[float]] = {"empty": [], "still": [], "streaming": [], "reference": []}
            for _ in range(rounds):
                for scene in samples:
                    client.set_current_program_scene(scene)
                    if scene in sources:
                        wait_for(lambda scene=scene: obs.input_size(f"vemo {scene}") == (WIDTH, HEIGHT), 60,
                                 what=f"the {scene} vemo source at 1920x1080")
                    samples[scene].append(frame_render_ms(obs, seconds))
            figures = {scene: statistics.median(values) for scene, values in samples.items()}
            # The copy is measured here under the load OBS and the sender
            # put on the machine while the streaming source is shown.
            # Once a frame, as the source copies, a copy finds the caches
            # and the page tables as OBS's frame left them: colder, and
            # dearer, than one right after another, shown beside it.
            upload_ms, texture_copy_ms = measure_texture_copies_ms(1 / FPS)
            _, back_to_back_ms = measure_texture_copies_ms(0.0)
            client.set_current_program_scene("streaming")  # the latency is the streaming source's
            latencies = measure_latency_ms(streaming, seconds)
        finally:
            streaming.stop()
            still.stop()
            returncode = obs.stop()
            copy_medians = reference_copy_medians_ms(obs.log_text())
            in_obs_copy_ms = statistics.median(copy_medians) if copy_medians else None
            halves = profiled_receive_ms(obs.log_text())
            receive_ms = sum(halves.values()) if halves else None
            paths = sorted(set(re.findall(r"receives '" + re.escape(STREAMING) + r"' .*?, through ([a-zA-Z ]+)",
                                          obs.log_text())))
            if receive_ms is None:
                print("OBS's profiler summary has no receive figure:\n" + obs.log_tail(80), file=sys.stderr)
    added = figures["streaming"] - figures["still"]
    print(f"OBS {WIDTH}x{HEIGHT} at {FPS} fps, render time per frame (GetStats averageFrameRenderTime):")
    print(f"  empty scene                               {figures['empty']:8.2f} ms")
    print(f"  vemo source, sender published once        {figures['still']:8.2f} ms  (OBS draws it)")
    print(f"  vemo source, sender streaming             {figures['streaming']:8.2f} ms  (received every frame"
          f"{', through ' + ' and '.join(paths) if paths else ''})")
    print(f"  streaming minus still                     {added:8.2f} ms")
    print(f"  a source copying a texture a frame        {figures['reference']:8.2f} ms  "
          f"({figures['reference'] - figures['still']:+.2f} ms over still; it draws as the vemo source does)")
    if receive_ms is not None:
        shown = " + ".join(f"{name} {ms:.2f}" for name, ms in (halves or {}).items())
        print(f"  one frame received into OBS's texture     {receive_ms:8.2f} ms  (OBS's profiler, medians: {shown})")
    if in_obs_copy_ms is not None:
        print(f"one 1920x1080 RGBA8 texture-to-texture copy in OBS's graphics thread, once a frame, into a "
              f"texture OBS draws: {in_obs_copy_ms:.2f} ms (median; {min(copy_medians):.2f} to "
              f"{max(copy_medians):.2f} ms over {len(copy_medians)} windows of 60 frames)")
    print(f"one 1920x1080 RGBA8 copy in a context of this process, once an OBS frame: {upload_ms:.2f} ms from memory"
          f" into a texture, {texture_copy_ms:.2f} ms texture to texture ({back_to_back_ms:.2f} ms back to back)")
    if latencies:
        ordered = sorted(latencies)
        p95 = ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))]
        print(f"publish -> on OBS's program -> received back: median {statistics.median(ordered):.1f} ms, "
              f"p95 {p95:.1f} ms over {len(ordered)} frames (one OBS frame is {1000 / FPS:.1f} ms)")
    else:
        print("publish -> program: no stamped frame came back")
    # The copy made where the source makes its own: in OBS, at the same
    # point of the frame. Without it (the script did not run), the largest
    # copy measured here.
    reference = in_obs_copy_ms if in_obs_copy_ms is not None else max(upload_ms, texture_copy_ms)
    goal = "goal: the vemo source adds no more than one texture copy to OBS's frame"
    if in_obs_copy_ms is not None:
        # The streaming vemo source against the reference source (one plain
        # copy a frame, drawn as the vemo source draws), round by round: a
        # round's phases follow one another within seconds, so the drift of
        # OBS's averaged figure from round to round falls out of each
        # difference. The rounds must agree for a verdict.
        differences = [vemo - one_copy
                       for vemo, one_copy in zip(samples["streaming"], samples["reference"], strict=True)]
        if max(differences) <= 0:
            verdict = "met in every round"
        elif min(differences) > 0:
            verdict = "MISSED in every round"
        else:
            verdict = "inconclusive, the rounds disagree"
        print(f"{goal}, by OBS's frame time: {verdict} (the vemo source's frame minus the reference source's, "
              f"per round: {', '.join(f'{d:+.2f}' for d in differences)} ms; "
              f"median {statistics.median(differences):+.2f} ms)")
    else:
        print(f"{goal}, by OBS's frame time: not judged (the reference source did not run)")
    if receive_ms is not None:
        verdict = "met" if receive_ms <= reference else "MISSED"
        # The copy's own medians move from window to window: a receive
        # inside that range is one copy as closely as this can tell.
        if verdict == "MISSED" and copy_medians and receive_ms <= max(copy_medians):
            verdict += ", within the copy's own spread"
        print(f"{goal}, by the receive in OBS's profiler: {verdict} "
              f"({receive_ms:.2f} ms added; one copy {reference:.2f} ms; ratio {receive_ms / reference:.2f})")
    if returncode != 0:
        print(f"OBS exited with {returncode}", file=sys.stderr)
        return 1
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=REPO_ROOT / "build" / "obs-plugin",
                        help="the CMake build that holds plugins/obs/vemo.so (default: build/obs-plugin)")
    parser.add_argument("--seconds", type=float, default=4.0, help="how long each phase is sampled per round")
    parser.add_argument("--rounds", type=int, default=5, help="how often the phases take turns")
    arguments = parser.parse_args(argv)
    if not (arguments.build / "plugins" / "obs" / "vemo.so").is_file():
        parser.error(f"no OBS plugin in {arguments.build}: run scripts/setup.sh, or pass --build")
    with private_namespace():
        return run(arguments.build, arguments.seconds, arguments.rounds)


if __name__ == "__main__":
    sys.exit(main())
