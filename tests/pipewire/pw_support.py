"""A private PipeWire daemon with WirePlumber, vemo-pipewire runs, and
GStreamer's own PipeWire elements on the other side, for the PipeWire suite.

Every daemon lives in a runtime directory of its own (XDG_RUNTIME_DIR), and
WirePlumber runs under a D-Bus session bus of its own, so that the tests
never meet the user's desktop nor each other."""
from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np


def wait_until(condition: Callable[[], Any], timeout: float = 10.0, interval: float = 0.05, what: str = "") -> Any:
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout}s: {what or condition}")
        time.sleep(interval)


class Process:
    """A child in a process group of its own, its output kept in a file.

    Every one a test starts is on `started`, for the suite to stop after the
    test whatever way it ended; the daemons, which outlive tests, are not."""

    started: list[Process] = []

    def __init__(self, argv: list[str], env: dict[str, str], outlives_test: bool = False):
        if not outlives_test:
            Process.started.append(self)
        self.argv = argv
        self._log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(argv, env=env, stdout=self._log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)

    @property
    def pid(self) -> int:
        return self.process.pid

    def output(self) -> str:
        self._log.seek(0)
        return self._log.read().decode(errors="replace")

    def running(self) -> bool:
        return self.process.poll() is None

    def signal(self, number: int) -> None:
        if self.running():
            os.killpg(self.process.pid, number)

    def wait(self, timeout: float = 30.0) -> int:
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"{self.argv[0]} still running after {timeout}s:\n{self.output()}") from None

    def stop(self, timeout: float = 10.0) -> int | None:
        """Interrupted as a user would; killed if that takes long."""
        if not self.running():
            return self.process.returncode
        self.signal(signal.SIGCONT)
        self.signal(signal.SIGINT)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self) -> None:
        if self.running():
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()


class PipeWire:
    """pipewire and WirePlumber in a private runtime directory."""

    def __init__(self) -> None:
        # Short: the socket's path must fit in sun_path.
        self.runtime_dir = Path(tempfile.mkdtemp(prefix="vemo-pw-", dir="/tmp"))
        self.runtime_dir.chmod(0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")}
        env["XDG_RUNTIME_DIR"] = str(self.runtime_dir)
        self.env = env
        self.daemon: Process | None = None
        self.session: Process | None = None

    @property
    def socket(self) -> Path:
        return self.runtime_dir / "pipewire-0"

    def start(self) -> PipeWire:
        try:
            return self._start()
        except BaseException:
            self.stop()  # nothing of a daemon that did not come up stays behind
            raise

    def _start(self) -> PipeWire:
        self.daemon = Process(["pipewire"], self.env, outlives_test=True)
        wait_until(lambda: self.socket.exists() or not self.daemon.running(), what="the PipeWire socket")
        assert self.daemon.running(), self.daemon.output()
        self.session = Process(["dbus-run-session", "--", "wireplumber"], self.env, outlives_test=True)
        # WirePlumber is in charge once its daemon's client and the one it
        # exports objects with are both there.
        def wireplumber_clients() -> int:
            return sum(o["type"].endswith("Client") and o["props"].get("application.name", "").startswith("WirePlumber")
                       for o in self.dump())

        wait_until(lambda: wireplumber_clients() >= 2 or not self.session.running(),
                   timeout=20, what="WirePlumber")
        assert self.session.running(), self.session.output()
        return self

    def kill(self) -> None:
        """Gone without a word, as a crashed daemon is."""
        for part in (self.session, self.daemon):
            if part:
                part.kill()
        for leftover in ("pipewire-0", "pipewire-0.lock", "pipewire-0-manager", "pipewire-0-manager.lock"):
            (self.runtime_dir / leftover).unlink(missing_ok=True)

    def stop(self) -> None:
        for part in (self.session, self.daemon):
            if part:
                part.stop()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)

    def dump(self) -> list[dict[str, Any]]:
        """Every object of the graph. The graph may change while pw-dump
        writes, which can leave more than one document: the first whole one
        is taken, and a dump that has none is made again, so that an object
        is never taken for gone on a torn dump."""
        for _ in range(10):
            done = subprocess.run(["pw-dump", "--no-colors"], env=self.env, capture_output=True, text=True,
                                  timeout=20)
            try:
                objects, _ = json.JSONDecoder().raw_decode(done.stdout.lstrip())
            except json.JSONDecodeError:
                time.sleep(0.05)
                continue
            for entry in objects:
                entry["props"] = (entry.get("info") or {}).get("props") or entry.get("props") or {}
            return objects
        return []

    def nodes(self) -> dict[str, dict[str, Any]]:
        """node.name -> the node's properties."""
        return {o["props"]["node.name"]: o["props"] for o in self.dump()
                if o["type"].endswith("Node") and "node.name" in o["props"]}


def vemo_node_name(sender: str) -> str:
    return "vemo." + "".join(c if c.isascii() and (c.isalnum() or c in "._-") else "_" for c in sender)


class Capture:
    """gst-launch-1.0 pipewiresrc, taking the node's frames as RGBA into one
    file per buffer."""

    def __init__(self, env: dict[str, str], node: str, directory: Path, fmt: str = "RGBA",
                 extra: tuple[str, ...] = ()):
        self.directory = directory
        directory.mkdir(parents=True, exist_ok=True)
        self.pipeline = Process(["gst-launch-1.0", "-q", "pipewiresrc", f"target-object={node}", *extra, "!",
                                 f"video/x-raw,format={fmt}", "!", "multifilesink",
                                 f"location={directory}/f%06d.raw"], env)

    def files(self) -> list[Path]:
        return sorted(self.directory.glob("f*.raw"))

    def frames(self, sizes: list[tuple[int, int]]) -> list[np.ndarray]:
        """Each buffer taken, as an RGBA array; the size is told by the byte count."""
        by_bytes = {w * h * 4: (w, h) for w, h in sizes}
        out = []
        for path in self.files():
            raw = path.read_bytes()
            if len(raw) == 0:
                continue
            assert len(raw) in by_bytes, f"{path.name}: {len(raw)} bytes fits none of {sizes}"
            width, height = by_bytes[len(raw)]
            out.append(np.frombuffer(raw, np.uint8).reshape(height, width, 4))
        return out

    def stop(self) -> None:
        self.pipeline.stop()


class Source:
    """A PipeWire Video/Source node of GStreamer's: videotestsrc ! pipewiresink.

    The pattern moves by `speed` pixels a frame, so that frames differ and
    each received one can be matched against the same pipeline's frames
    written to files. (GStreamer 1.22's pipewiresink with PipeWire 0.3.65
    works only with mode=default, the node class given, and an upstream that
    fills the sink's own buffers: in provide mode it stalls after a few
    frames, and with a copy from other memory it crashes.)"""

    def __init__(self, env: dict[str, str], node_name: str, description: str, width: int, height: int,
                 fmt: str = "RGBA", fps: int = 30, speed: int = 3):
        self.env = env
        self.width, self.height, self.fmt = width, height, fmt
        self.test_source = ["videotestsrc", "pattern=smpte", f"horizontal-speed={speed}"]
        self.caps = f"video/x-raw,format={fmt},width={width},height={height},framerate={fps}/1"
        self.node_name, self.description = node_name, description
        # gst-launch-1.0 joins its arguments into one description and parses that again.
        props = (f'"props,media.class=Video/Source,node.name={node_name},'
                 f'node.description=(string)\\"{description}\\""')
        self.pipeline = Process(["gst-launch-1.0", "-q", *self.test_source, "!", self.caps, "!", "pipewiresink",
                                 f"stream-properties={props}"], env)

    def reference(self, directory: Path) -> list[np.ndarray]:
        """Every frame the pattern makes, as RGBA the way the library
        publishes them (alpha 255 for the X formats): it repeats once it has
        moved by a multiple of the width."""
        count = 2 * self.width
        directory.mkdir(parents=True, exist_ok=True)
        subprocess.run(["gst-launch-1.0", "-q", *self.test_source, f"num-buffers={count}", "!", self.caps, "!",
                        "multifilesink", f"location={directory}/r%05d.raw"], env=self.env, check=True, timeout=60)
        out = []
        for path in sorted(directory.glob("r*.raw")):
            pixels = np.frombuffer(path.read_bytes(), np.uint8).reshape(self.height, self.width, 4)
            order = [0, 1, 2, 3] if self.fmt.startswith("RGB") else [2, 1, 0, 3]
            rgba = pixels[..., order].copy()
            if self.fmt.endswith("x"):
                rgba[..., 3] = 255
            out.append(rgba)
        return out

    def stop(self) -> None:
        self.pipeline.stop()


def match(image: np.ndarray, reference: list[np.ndarray]) -> int:
    """The index of the reference frame `image` is exactly; fails when none."""
    for index, candidate in enumerate(reference):
        if image.shape == candidate.shape and np.array_equal(image, candidate):
            return index
    same_shape = [c for c in reference if c.shape == image.shape]
    if not same_shape:
        raise AssertionError(f"a {image.shape} frame; the frames sent are {reference[0].shape}")
    closest = min(same_shape, key=lambda c: int(np.count_nonzero(c != image)))
    wrong = np.argwhere(closest != image)[:3]
    got, sent = [int(image[tuple(w)]) for w in wrong], [int(closest[tuple(w)]) for w in wrong]
    raise AssertionError(f"a {image.shape} frame that is none of the {len(reference)} frames sent; the closest "
                         f"differs in {np.count_nonzero(closest != image)} bytes, first at {wrong.tolist()}: "
                         f"{got} != {sent}")


def live_senders(env: dict[str, str]) -> dict[str, dict[str, Any]]:
    """vemo-senders --json, as installed beside this Python: name -> entry."""
    import sys

    tool = Path(sys.executable).parent / "vemo-senders"
    done = subprocess.run([str(tool), "--json"], env=env, capture_output=True, text=True, timeout=20, check=True)
    return {entry["name"]: entry for entry in json.loads(done.stdout)}
