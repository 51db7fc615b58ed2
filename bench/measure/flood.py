"""A memory receiver beside a flood: processes of another user keep trying
to fill the sender's sockets, whose names anyone can read in /proc/net/unix.
The receiver's frames per second under the flood against the same
receiver's in peace, measured in turns in the same run.

    python -m bench flood [--rounds 3] [--seconds 1.5]

Needs root, to run the flood as the user nobody (setpriv). Goal: the flood
slows the receiver by at most 10 %.
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path

from bench.measure.namespace import private_namespace

SIZE = 64

# A texture sender streaming small frames as fast as a memory receiver can
# take them (the receiver's rate is what a full queue would cut), with a
# texture receiver of its own on the GPU path: so the sender has every
# socket it can have, the ring's too.
SENDER = f"""
import sys, time
import moderngl
import vemo
ctx = moderngl.create_standalone_context(backend="egl")
texture = ctx.texture(({SIZE}, {SIZE}), 4)
texture.write(bytes({SIZE} * {SIZE} * 4))
mine = ctx.texture(({SIZE}, {SIZE}), 4)
with vemo.TextureSender(sys.argv[1]) as sender, vemo.TextureReceiver(sys.argv[1]) as gpu:
    sender.send_texture(texture.glo, {SIZE}, {SIZE})
    print("ready", flush=True)
    while True:
        sender.send_texture(texture.glo, {SIZE}, {SIZE})
        gpu.receive_texture(mine.glo)
        time.sleep(0.0002)
"""

# Eight threads a process, each connecting over and over; the kernel queues
# a connection for each until the sender takes it. A refused try waits a
# millisecond, so the flood is of the sockets, not of the machine.
FLOODER = """
import socket, sys, threading, time
targets = sys.argv[1:]
def flood():
    while True:
        for target in targets:
            address = "\\0" + target[1:] if target.startswith("@") else target
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            try:
                s.connect(address)
            except OSError:
                time.sleep(0.001)
            finally:
                s.close()
for _ in range(7):
    threading.Thread(target=flood, daemon=True).start()
print("ready", flush=True)
flood()
"""


def listening_sockets(pid: int) -> list[str]:
    """The names of the listening Unix sockets of a process: "@name" for an
    abstract one, the path otherwise."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    names = []
    for line in Path("/proc/net/unix").read_text().splitlines()[1:]:
        fields = line.split()
        # Flags 00010000: accepting connections.
        if len(fields) >= 8 and fields[6] in inodes and int(fields[3], 16) & 0x10000:
            names.append(fields[7])
    return names


def frames_per_second(name: str, seconds: float) -> float:
    import vemo

    seen = set()
    with vemo.ImageReceiver(name) as receiver:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if receiver.receive(timeout=0.05) is not None:
                seen.add(receiver.frame_number)
    return len(seen) / seconds


def _started(argv: list[str]) -> subprocess.Popen:
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    assert process.stdout is not None
    if process.stdout.readline().strip() != "ready":
        process.kill()
        raise RuntimeError(f"{argv[0]} did not start")
    return process


def _stop(processes: list[subprocess.Popen]) -> None:
    for process in processes:
        process.kill()
    for process in processes:
        process.wait()


def measure(rounds: int, seconds: float) -> dict[str, float]:
    name = "bench-flood-" + uuid.uuid4().hex[:8]
    sender = _started([sys.executable, "-c", SENDER, name])
    try:
        frames_per_second(name, 0.5)  # the sender's sockets exist once a receiver has called
        targets = listening_sockets(sender.pid)
        if not targets:
            raise RuntimeError("the sender listens on no socket")
        nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        # The system's interpreter: nobody may not read an interpreter under
        # root's home, and the flood needs the standard library only.
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        peace, flooded = [], []
        for _ in range(rounds):
            peace.append(frames_per_second(name, seconds))
            flooders = [_started([*nobody, python, "-c", FLOODER, *targets]) for _ in range(4)]
            try:
                time.sleep(0.2)  # the queues fill
                flooded.append(frames_per_second(name, seconds))
            finally:
                _stop(flooders)
    finally:
        _stop([sender])
    return {"sockets": len(targets), "peace_fps": statistics.median(peace),
            "flooded_fps": statistics.median(flooded),
            "ratio": statistics.median(f / p for f, p in zip(flooded, peace, strict=True) if p)}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench flood", description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3, help="turns of peace and flood (default 3)")
    parser.add_argument("--seconds", type=float, default=1.5, help="seconds a turn (default 1.5)")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("bench flood: needs root, to flood as another user", file=sys.stderr)
        return 1
    with private_namespace():
        figures = measure(args.rounds, args.seconds)
    ratio = figures["ratio"]
    verdict = "met" if ratio >= 0.9 else "missed"
    print(f"memory receiver of a {SIZE}x{SIZE} sender, {figures['sockets']} sockets flooded by 4 processes "
          f"of the user nobody: {figures['peace_fps']:.0f} fps in peace, {figures['flooded_fps']:.0f} under the "
          f"flood (median of {args.rounds}); ratio {ratio:.2f}, goal at least 0.90: {verdict}")
    return 0
