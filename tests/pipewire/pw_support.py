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
    """A child in a process group of its own, its output kept in a file."""

    def __init__(self, argv: list[str], env: dict[str, str]):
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
        self.daemon = Process(["pipewire"], self.env)
        wait_until(lambda: self.socket.exists() or not self.daemon.running(), what="the PipeWire socket")
        assert self.daemon.running(), self.daemon.output()
        self.session = Process(["dbus-run-session", "--", "wireplumber"], self.env)
        # WirePlumber is in charge once its daemon's client and the one it
        # exports objects with are both there.
        wait_until(lambda: sum(o["type"].endswith("Client") and o["props"].get("application.name", "").startswith("WirePlumber")
                               for o in self.dump()) >= 2 or not self.session.running(),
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
        done = subprocess.run(["pw-dump", "--no-colors"], env=self.env, capture_output=True, text=True, timeout=20)
        if done.returncode != 0 or not done.stdout.strip():
            return []
        objects = json.loads(done.stdout)
        for entry in objects:
            entry["props"] = (entry.get("info") or {}).get("props") or entry.get("props") or {}
        return objects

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
