"""Running gst-launch-1.0 pipelines, and the test process's own vemo senders
and receivers, for the GStreamer suite.

Pictures are numpy arrays of shape (height, width, channels) with the top row
first, as GStreamer keeps them. A texture's first row is its bottom row, so a
picture received into or sent from a texture is flipped on the way."""
from __future__ import annotations

import sys
import time
from pathlib import Path

import _vemo_core
import numpy as np

REPO_ROOT = Path(__file__).resolve().parents[2]
# The pipelines are the benchmark's own (bench/hosts), also for the helper
# programs that run this file outside pytest.
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from bench.hosts.gst_launch import Pipeline  # noqa: E402

CHANNELS = {"RGBA": 4, "RGBx": 4, "BGRA": 4, "BGRx": 4, "RGB": 3, "BGR": 3, "GRAY8": 1}


def as_rgba(raw: bytes, fmt: str, width: int, height: int) -> np.ndarray:
    """A raw GStreamer frame (rows padded to 4 bytes) as RGBA, the way the
    library publishes it: X bytes ignored, alpha 255 where there is none."""
    channels = CHANNELS[fmt]
    stride = (width * channels + 3) & ~3
    rows = np.frombuffer(raw, np.uint8)[: stride * height].reshape(height, stride)
    pixels = rows[:, : width * channels].reshape(height, width, channels)
    rgba = np.full((height, width, 4), 255, np.uint8)
    if fmt == "GRAY8":
        rgba[..., :3] = pixels
    else:
        order = [0, 1, 2] if fmt.startswith("RGB") else [2, 1, 0]
        rgba[..., :3] = pixels[..., order]
        if fmt in ("RGBA", "BGRA"):
            rgba[..., 3] = pixels[..., 3]
    return rgba


class Gst:
    """gst-launch-1.0 in an environment that finds the plugin under test."""

    def __init__(self, env: dict[str, str]):
        self.env = env
        self.pipelines: list[Pipeline] = []

    def start(self, *elements: str, bus_messages: bool = False) -> Pipeline:
        """Each argument is one token of the pipeline description. With
        bus_messages, gst-launch prints the warnings and other messages of
        the pipeline's bus as they come (line-buffered, so that a test reads
        them while the pipeline runs)."""
        launch = ["stdbuf", "-oL", "gst-launch-1.0"] if bus_messages else ["gst-launch-1.0", "-q"]
        pipeline = Pipeline([*launch, *elements], self.env)
        self.pipelines.append(pipeline)
        return pipeline

    def run(self, *elements: str, timeout: float = 60.0) -> Pipeline:
        pipeline = self.start(*elements)
        pipeline.wait(timeout)
        return pipeline

    def raw_frames(self, source: list[str], caps: str, count: int, directory: Path) -> bytes:
        """`count` frames of a source, as one file's bytes; `caps` may chain
        elements after the caps, separated by spaces."""
        out = directory / f"reference-{len(self.pipelines)}.raw"
        done = self.run(*source, f"num-buffers={count}", "!", *caps.split(), "!", "filesink", f"location={out}")
        assert done.process.returncode == 0, done.output()
        return out.read_bytes()

    def stop_all(self) -> None:
        for pipeline in self.pipelines:
            pipeline.stop()
        self.pipelines.clear()


def wait_until(condition, timeout: float = 30.0, interval: float = 0.01, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value is not None and value is not False:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class TextureReceiver:
    """Receives a sender's frames into an RGBA8 texture of the test's context."""

    def __init__(self, ctx, name: str):
        self.ctx = ctx
        self.wrapper = _vemo_core.ReceiverWrapper(name)
        self.texture = None

    def next_picture(self, timeout: float = 30.0) -> np.ndarray:
        """The next new frame, top row first, as (height, width, 4)."""
        def received():
            if not self.wrapper.is_updated():
                return None
            size = self.wrapper.get_width(), self.wrapper.get_height()
            if self.texture is None or self.texture.size != size:
                if size[0] == 0:
                    size = (1, 1)
                if self.texture is not None:
                    self.texture.release()
                self.texture = self.ctx.texture(size, 4)
            try:
                width, height = self.wrapper.receive_texture(self.texture.glo)
            except RuntimeError:
                return None
            if (width, height) != self.texture.size:
                return None
            data = np.frombuffer(self.texture.read(), np.uint8).reshape(height, width, 4)
            return np.flipud(data).copy()
        return wait_until(received, timeout, what="a frame from the sender")

    def release(self):
        if self.texture is not None:
            self.texture.release()


class TextureSender:
    """Publishes pictures (top row first) from an RGBA8 texture."""

    def __init__(self, ctx, name: str, width: int, height: int):
        self.ctx, self.name = ctx, name
        self.wrapper = _vemo_core.SenderWrapper(name, width, height)
        self.texture = ctx.texture((width, height), 4)

    def resize(self, width: int, height: int):
        self.wrapper.release()
        self.texture.release()
        self.wrapper = _vemo_core.SenderWrapper(self.name, width, height)
        self.texture = self.ctx.texture((width, height), 4)

    def send(self, picture: np.ndarray):
        self.texture.write(np.ascontiguousarray(np.flipud(picture)).tobytes())
        self.wrapper.send_texture(self.texture.glo)

    def release(self):
        self.wrapper.release()
        self.texture.release()


def random_picture(width: int, height: int, seed: int) -> np.ndarray:
    return np.random.default_rng(seed).integers(0, 256, (height, width, 4), np.uint8)
