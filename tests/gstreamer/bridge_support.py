"""What the vemo-bridge tests share: the bridge program, the pictures they
send through it, passphrase files, and hosts for the tests across machines
(network namespaces, bench/hosts/netns.py)."""
from __future__ import annotations

import subprocess
import sys
import time
import uuid
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from gst_support import REPO_ROOT, TextureReceiver

from bench.hosts import netns

# Gradients an encoder keeps close, unlike noise: the picture the network
# benchmark sends too.
from bench.measure.network import gradient as smooth_picture  # noqa: F401

BRIDGE = REPO_ROOT / "tools" / "vemo_bridge" / "vemo_bridge.py"
WIDTH, HEIGHT = 160, 120
PASSPHRASE = "correct horse battery staple"

needs_network_namespaces = pytest.mark.skipif(netns.unavailable() is not None, reason=str(netns.unavailable()))


def passphrase_file(directory, text: str = PASSPHRASE, mode: int = 0o600):
    path = directory / f"passphrase-{uuid.uuid4().hex[:6]}"
    path.write_text(text + "\n")
    path.chmod(mode)
    return path


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    error = np.mean((a[..., :3].astype(float) - b[..., :3].astype(float)) ** 2)
    return float("inf") if error == 0 else 10 * np.log10(255 ** 2 / error)


def first_picture(receiver: TextureReceiver, send: Callable[[], None], timeout: float = 60) -> np.ndarray | None:
    """The first picture that comes through, calling `send` before each
    look (a bridge drops what it gets before its far end is up); None when
    none came within `timeout` seconds, for the caller to say why."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        send()
        try:
            return receiver.next_picture(timeout=0.05)
        except AssertionError:
            pass
    return None


class BridgeHosts(netns.HostProcesses):
    """Programs in a Lan's hosts, vemo-bridge among them."""

    def bridge(self, host: netns.Host, *args: str) -> tuple[subprocess.Popen[bytes], Path]:
        return self.start(host, sys.executable, str(BRIDGE), *args)
