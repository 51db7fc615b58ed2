"""vemo-bridge between two hosts (network namespaces of this machine): glass
to glass, CPU of each end, and bandwidth, for raw RTP, H.264 RTP and H.264
SRT, at 0 % and 2 % loss; beside GStreamer's own SRT pipeline with the same
encoder settings, measured in the same run.

    python -m bench network [--sizes 1280x720,1920x1080] [--seconds 2]

Needs root (network namespaces). Glass to glass: from the publishing call on
host A to the frame being readable on host B, by a frame number drawn into
each picture, as both hosts share this machine's clock. The reference is
`videotestsrc ! x264enc ! mpegtsmux ! srtsink` to `srtsrc ! tsdemux ! decoder`,
run in-process like the bridge so that its passphrase is set the same way.
Its frames carry the bridge's picture and number, written into each buffer
as it leaves videotestsrc (a copy, as vemosrc makes one from the sender's
memory), and read as each decoded frame reaches the sink: the same content,
so CPU and bandwidth compare like for like, and the same clock, so the
latency the bridge adds over it is printed in frame periods. The machine is
shared: compare the ratios, not the absolute figures.
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path
from typing import Any

import numpy as np

REPO_ROOT = Path(__file__).resolve().parents[2]
BRIDGE = REPO_ROOT / "tools" / "vemo_bridge" / "vemo_bridge.py"
sys.path.insert(0, str(BRIDGE.parent))
import vemo_bridge  # noqa: E402

from bench.hosts.netns import Lan  # noqa: E402
from bench.measure.namespace import private_namespace  # noqa: E402

FPS = 30
BITRATE = 8000
LATENCY_MS = 200
STAMP_BITS = 16
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def stamp_into(picture: np.ndarray, number: int) -> None:
    block = picture.shape[1] // STAMP_BITS
    rows = max(16, picture.shape[0] // 20)
    for bit in range(STAMP_BITS):
        picture[:rows, bit * block:(bit + 1) * block, :3] = 255 if number >> bit & 1 else 0


def stamped(base: np.ndarray, number: int) -> np.ndarray:
    out = base.copy()
    stamp_into(out, number)
    return out


def stamp_of(image: np.ndarray) -> int:
    block = image.shape[1] // STAMP_BITS
    rows = max(16, image.shape[0] // 20)
    centre = image[rows // 4:rows * 3 // 4, :, :3]
    return sum(1 << bit for bit in range(STAMP_BITS)
               if centre[:, bit * block + block // 4:(bit + 1) * block - block // 4].mean() > 128)


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def tx_bytes(netns: str) -> int:
    text = subprocess.run(["ip", "netns", "exec", netns, "cat", "/sys/class/net/eth0/statistics/tx_bytes"],
                          capture_output=True, text=True, check=True).stdout
    return int(text)


def gradient(width: int, height: int) -> np.ndarray:
    y, x = np.mgrid[0:height, 0:width]
    picture = np.empty((height, width, 4), np.uint8)
    picture[..., 0] = x * 255 // (width - 1)
    picture[..., 1] = y * 255 // (height - 1)
    picture[..., 2] = 128
    picture[..., 3] = 255
    return picture


def reference_tokens(width: int, height: int) -> tuple[list[str], list[str]]:
    """GStreamer's own pipeline, with the bridge's encoder and decoder settings."""
    srt_send = vemo_bridge.Srt("caller", "10.77.0.3", 9100, LATENCY_MS)
    srt_receive = vemo_bridge.Srt("listener", "0.0.0.0", 9100, LATENCY_MS)
    # The pattern is drawn over by the bridge's own picture (run_pipeline).
    send = ["videotestsrc", "name=source", "is-live=true", "pattern=black", "!",
            f"video/x-raw,format=RGBA,width={width},height={height},framerate={FPS}/1", "!",
            *vemo_bridge.encoder("h264", BITRATE), "mpegtsmux", "alignment=7", "!",
            "srtsink", "name=srt", f"uri={vemo_bridge.quoted(srt_send.uri())}", "wait-for-connection=false",
            "sync=false"]
    receive = ["srtsrc", "name=srt", f"uri={vemo_bridge.quoted(srt_receive.uri())}", "!", "tsdemux", "latency=0",
               "!", *vemo_bridge.decoder("h264"), "fakesink", "name=sink", "sync=false"]
    return send, receive


def run_pipeline(passphrase_file: str, size: str, stamps: str, tokens: list[str]) -> int:
    """A reference end: the tokens run as the bridge runs its own pipelines.
    The sending end draws the bridge's picture and a frame number into each
    buffer of its source; the receiving end reads the number of each decoded
    frame. Both write each number's CLOCK_MONOTONIC time to `stamps` at the end."""
    import ctypes
    import json

    width, height = (int(v) for v in size.split("x"))
    base = gradient(width, height)
    times: dict[int, float] = {}
    counter = [0]

    def draw(address: int, size_: int) -> None:
        if size_ != base.nbytes:
            return
        ctypes.memmove(address, base.ctypes.data, size_)
        picture = np.frombuffer((ctypes.c_uint8 * size_).from_address(address), np.uint8).reshape(base.shape)
        number = counter[0] % (1 << STAMP_BITS)
        stamp_into(picture, number)
        times.setdefault(number, time.monotonic())
        counter[0] += 1

    def read(address: int, size_: int) -> None:
        if size_ != base.nbytes:
            return
        picture = np.frombuffer((ctypes.c_uint8 * size_).from_address(address), np.uint8).reshape(base.shape)
        times.setdefault(stamp_of(picture), time.monotonic())

    plan = vemo_bridge.Plan(tokens, passphrase_file)
    report = vemo_bridge.Reporter()
    pipeline = vemo_bridge.make_pipeline(plan, report)
    if "name=source" in tokens:
        pipeline.map_buffers("source", "src", draw, write=True)
    else:
        pipeline.map_buffers("sink", "sink", read)
    vemo_bridge._stop_on_signals(pipeline.stop)
    try:
        pipeline.run(on_warning=report)
    except vemo_bridge.vemo_bridge_gst.PipelineError as error:
        print(f"reference: {error}", file=sys.stderr)
        return 1
    finally:
        pipeline.close()
        Path(stamps).write_text(json.dumps(times))
    return 0


class Case:
    def __init__(self, transport: str, codec: str, width: int, height: int, loss: int):
        self.transport, self.codec, self.width, self.height, self.loss = transport, codec, width, height, loss

    @property
    def label(self) -> str:
        return f"{self.codec} {self.transport} {self.width}x{self.height} {self.loss}%"


def _start(host, argv: list[str], env: dict[str, str], log: Path) -> subprocess.Popen:
    with open(log, "wb") as out:
        return subprocess.Popen(host.command(argv), env=env, stdout=out, stderr=subprocess.STDOUT)


def _stop(processes: list[subprocess.Popen]) -> None:
    for process in processes:
        if process.poll() is None:
            process.terminate()
    for process in processes:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def measure(case: Case, seconds: float, secret: str, scratch: Path, env: dict[str, str]) -> dict[str, Any]:
    import vemo
    source, target = f"bench-src-{uuid.uuid4().hex[:6]}", f"bench-out-{uuid.uuid4().hex[:6]}"
    bridge = [sys.executable, str(BRIDGE)]
    srt = ["--transport", "srt", "--passphrase-file", secret, "--srt-latency", str(LATENCY_MS)]
    result: dict[str, Any] = {"case": case.label}
    with Lan(2, scratch) as lan:
        a, b = lan.hosts
        if case.loss:
            a.lose(case.loss)
            b.lose(case.loss)
        extra = srt if case.transport == "srt" else ["--listen", b.address]
        codec = ["--codec", case.codec]
        receiving = _start(b, [*bridge, "receive", "--port", "9000", "--as", target, *codec, *extra], env,
                           scratch / "receive.log")
        sending = _start(a, [*bridge, "send", source, "--to", f"{b.address}:9000", *codec,
                             *(srt if case.transport == "srt" else [])], env, scratch / "send.log")
        sender = vemo.ImageSender(source)
        reader = vemo.ImageReceiver(target)
        base = gradient(case.width, case.height)
        try:
            deadline = time.monotonic() + 30
            number = 0
            while time.monotonic() < deadline and reader.receive() is None:
                sender.send(stamped(base, number))
                number += 1
                time.sleep(1 / FPS)
            # The far end is read by a thread of its own that waits for each
            # publish: a reader that polled between sends would miss a frame
            # whenever two arrive close together, and a sender slowed by
            # reading would send two at once, which vemosrc, taking the newest,
            # rightly sends as one. Either would count against the bridge.
            arrived: dict[int, float] = {}
            numbers: list[int] = []  # the far sender's frame number of each frame read
            reading = threading.Event()
            reading.set()

            def read() -> None:
                out = None
                while reading.is_set():
                    image = reader.receive(out, timeout=0.05)
                    if image is None:
                        continue
                    out = image
                    at = time.monotonic()
                    arrived.setdefault(stamp_of(image), at)
                    numbers.append(reader.frame_number)

            thread = threading.Thread(target=read, daemon=True)
            thread.start()
            sent: dict[int, float] = {}
            cpu0 = cpu_seconds(sending.pid), cpu_seconds(receiving.pid)
            tx0, t0 = tx_bytes(a.netns), time.monotonic()
            first = number + 1000
            picture = base.copy()  # each stamp overwrites the whole stamp area
            for index in range(int(seconds * FPS) + 1):
                time.sleep(max(0.0, t0 + index / FPS - time.monotonic()))
                if time.monotonic() >= t0 + seconds:
                    break
                stamp_into(picture, first + index)
                sender.send(picture)
                sent[first + index] = time.monotonic()
            time.sleep(max(0.0, t0 + seconds - time.monotonic()))
            elapsed = time.monotonic() - t0
            cpu1 = cpu_seconds(sending.pid), cpu_seconds(receiving.pid)
            tx1 = tx_bytes(a.netns)
            # The stream goes on, unmeasured, while the last frames measured
            # reach the far end, as the reference's does: the demuxer and the
            # parser find a frame's end at the start of the next one, so the
            # frames before a pause wait for the frame after it, in either
            # pipeline.
            for index in range(int(0.5 * FPS)):
                stamp_into(picture, first + len(sent) + index)
                sender.send(picture)
                time.sleep(1 / FPS)
            reading.clear()
            thread.join(timeout=5)
        finally:
            sender.close()
            reader.close()
            _stop([sending, receiving])
    latencies = [arrived[n] - sent[n] for n in sent if n in arrived and n >= first]
    # Frames the far end published that this reader did not see: were any,
    # a shortfall in `delivered` would be the reader's, not the bridge's.
    skipped = sum(b - a - 1 for a, b in zip(numbers, numbers[1:], strict=False) if b > a + 1)
    result.update(
        frames=len(sent), delivered=len([n for n in sent if n in arrived]), reader_skipped=skipped,
        g2g_median_ms=round(statistics.median(latencies) * 1000, 1) if latencies else None,
        g2g_max_ms=round(max(latencies) * 1000, 1) if latencies else None,
        cpu_send=round(100 * (cpu1[0] - cpu0[0]) / elapsed, 1),
        cpu_receive=round(100 * (cpu1[1] - cpu0[1]) / elapsed, 1),
        mbit_s=round((tx1 - tx0) * 8 / elapsed / 1e6, 1))
    return result


def measure_reference(width: int, height: int, loss: int, seconds: float, secret: str, scratch: Path,
                      env: dict[str, str]) -> dict[str, Any]:
    import json
    send, receive = reference_tokens(width, height)
    sent_file, arrived_file = scratch / "ref-sent.json", scratch / "ref-arrived.json"
    runner = [sys.executable, "-m", "bench.measure.network", "--run-pipeline", secret,
              "--size", f"{width}x{height}"]
    with Lan(2, scratch) as lan:
        a, b = lan.hosts
        if loss:
            a.lose(loss)
            b.lose(loss)
        env = {**env, "PYTHONPATH": str(REPO_ROOT)}
        receiving = _start(b, [*runner, "--stamps", str(arrived_file), "--", *receive], env,
                           scratch / "ref-receive.log")
        sending = _start(a, [*runner, "--stamps", str(sent_file), "--", *send], env, scratch / "ref-send.log")
        try:
            time.sleep(2)  # connected and encoding
            cpu0 = cpu_seconds(sending.pid), cpu_seconds(receiving.pid)
            tx0, t0 = tx_bytes(a.netns), time.monotonic()
            time.sleep(seconds)
            elapsed = time.monotonic() - t0
            cpu1 = cpu_seconds(sending.pid), cpu_seconds(receiving.pid)
            tx1 = tx_bytes(a.netns)
            time.sleep(0.5)  # the last frames measured reach the far end
        finally:
            _stop([sending, receiving])
    sent = {int(n): t for n, t in json.loads(sent_file.read_text()).items() if t0 <= t < t0 + elapsed}
    arrived = {int(n): t for n, t in json.loads(arrived_file.read_text()).items()}
    latencies = [arrived[n] - sent[n] for n in sent if n in arrived and arrived[n] >= sent[n]]
    return {"case": f"reference h264 srt {width}x{height} {loss}%",
            "frames": len(sent), "delivered": len(latencies),
            "g2g_median_ms": round(statistics.median(latencies) * 1000, 1) if latencies else None,
            "g2g_max_ms": round(max(latencies) * 1000, 1) if latencies else None,
            "cpu_send": round(100 * (cpu1[0] - cpu0[0]) / elapsed, 1),
            "cpu_receive": round(100 * (cpu1[1] - cpu0[1]) / elapsed, 1),
            "mbit_s": round((tx1 - tx0) * 8 / elapsed / 1e6, 1)}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench network", description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1280x720,1920x1080", help="WxH,... (default 1280x720,1920x1080)")
    parser.add_argument("--losses", default="0,2", help="packet loss in percent, each (default 0,2)")
    parser.add_argument("--seconds", type=float, default=2.0, help="measured seconds per case (default 2)")
    parser.add_argument("--run-pipeline", metavar="PASSPHRASE_FILE", help=argparse.SUPPRESS)
    parser.add_argument("--size", help=argparse.SUPPRESS)
    parser.add_argument("--stamps", help=argparse.SUPPRESS)
    parser.add_argument("tokens", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.run_pipeline:
        return run_pipeline(args.run_pipeline, args.size, args.stamps, args.tokens)
    if os.geteuid() != 0:
        print("bench network: needs root, for network namespaces", file=sys.stderr)
        return 1
    plugin = REPO_ROOT / "build" / "dev" / "plugins" / "gstreamer"
    env = dict(os.environ)
    env.setdefault("GST_PLUGIN_PATH", str(plugin))
    env.update(GST_GL_WINDOW="egl-device", GST_GL_PLATFORM="egl")
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
    losses = [int(v) for v in args.losses.split(",")]
    rows: list[dict[str, Any]] = []
    # A namespace of the run's own, whose registry goes with it; the
    # bridges on both hosts inherit it.
    with private_namespace() as namespace, tempfile.TemporaryDirectory(prefix="vemo-bench-net-") as scratch_dir:
        env["SPOUT_NAMESPACE"] = namespace
        scratch = Path(scratch_dir)
        secret = scratch / "passphrase"
        secret.write_text(uuid.uuid4().hex + "\n")
        secret.chmod(0o600)
        for width, height in sizes:
            for loss in losses:
                reference = measure_reference(width, height, loss, args.seconds, str(secret), scratch, env)
                rows.append(reference)
                for transport, codec in (("rtp", "raw"), ("rtp", "h264"), ("srt", "h264")):
                    row = measure(Case(transport, codec, width, height, loss), args.seconds, str(secret),
                                  scratch, env)
                    for end in ("send", "receive"):
                        if reference[f"cpu_{end}"] and codec != "raw":
                            row[f"cpu_{end}_vs_reference"] = round(row[f"cpu_{end}"] / reference[f"cpu_{end}"], 2)
                    if row["g2g_median_ms"] is not None and reference["g2g_median_ms"] is not None:
                        row["added_frames"] = round((row["g2g_median_ms"] - reference["g2g_median_ms"]) * FPS
                                                    / 1000, 2)
                    rows.append(row)
                    print(row, file=sys.stderr, flush=True)
    frame_ms = 1000 / FPS
    print(f"{'case':34} {'frames':>11} {'g2g ms med/max':>15} {'CPU% send':>10} {'CPU% recv':>10} "
          f"{'Mbit/s':>7} {'added':>7}  CPU vs reference (send, recv)")
    for row in rows:
        frames = f"{row['delivered']}/{row['frames']}"
        g2g = f"{row['g2g_median_ms']}/{row['g2g_max_ms']}" if row.get("g2g_median_ms") is not None else "-"
        ratio = (f"{row.get('cpu_send_vs_reference', '-')}, {row.get('cpu_receive_vs_reference', '-')}"
                 if "cpu_send_vs_reference" in row else "")
        added = f"{row['added_frames']:+.2f}" if "added_frames" in row else ""
        print(f"{row['case']:34} {frames:>11} {g2g:>15} {row['cpu_send']:>10} {row['cpu_receive']:>10} "
              f"{row['mbit_s']:>7} {added:>7}  {ratio}")
    print(f"\nSRT latency setting {LATENCY_MS} ms; a frame period at {FPS} fps is {frame_ms:.1f} ms. "
          "'added' is the bridge's median glass to glass over the reference's at the same size and loss, "
          "in frame periods (H.264 SRT is the like-for-like case; the others show what their transport changes). "
          "Goal for H.264 SRT: at most +1 frame, and CPU within 1.10 of the reference's at each end.")
    for row in rows:
        if not row["case"].startswith("h264 srt"):
            continue
        missed = [what for what, bad in (
            ("latency", row.get("added_frames") is None or row["added_frames"] > 1),
            ("send CPU", row.get("cpu_send_vs_reference", 99) > 1.10),
            ("receive CPU", row.get("cpu_receive_vs_reference", 99) > 1.10),
            ("frames lost", row["delivered"] < row["frames"])) if bad]
        print(f"  {row['case']}: {'met' if not missed else 'missed (' + ', '.join(missed) + ')'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
