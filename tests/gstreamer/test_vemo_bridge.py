"""vemo-bridge over loopback: a sender of this process carried through RTP to
a vemo sender of another name, received back here."""
from __future__ import annotations

import socket
import subprocess
import sys
import time
import uuid

import numpy as np
import pytest
from gst_support import REPO_ROOT, TextureReceiver, TextureSender, random_picture, wait_until

BRIDGE = REPO_ROOT / "tools" / "vemo_bridge" / "vemo_bridge.py"
sys.path.insert(0, str(BRIDGE.parent))
import vemo_bridge  # noqa: E402

WIDTH, HEIGHT = 160, 120


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def bridge(gst_env):
    processes: list[subprocess.Popen] = []

    def start(*args: str) -> subprocess.Popen:
        processes.append(subprocess.Popen([sys.executable, str(BRIDGE), *args], env=gst_env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
        return processes[-1]

    yield start
    for process in processes:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def smooth_picture(width: int, height: int) -> np.ndarray:
    """Gradients an encoder keeps close, unlike noise."""
    y, x = np.mgrid[0:height, 0:width]
    picture = np.empty((height, width, 4), np.uint8)
    picture[..., 0] = x * 255 // (width - 1)
    picture[..., 1] = y * 255 // (height - 1)
    picture[..., 2] = 128
    picture[..., 3] = 255
    return picture


def stream(sender: TextureSender, picture: np.ndarray, seconds: float, interval: float):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sender.send(picture)
        time.sleep(interval)


def test_raw_video_arrives_exactly(gl, bridge):
    # A name with pipeline syntax in it: it must stay a name.
    source = f'cam "{uuid.uuid4().hex[:6]}" ! fakesink name=x'
    target = "bridged-" + uuid.uuid4().hex[:8]
    port = free_udp_port()
    picture = random_picture(WIDTH, HEIGHT, seed=7)
    sender = TextureSender(gl, source, WIDTH, HEIGHT)
    receiver = TextureReceiver(gl, target)
    try:
        bridge("receive", "--port", str(port), "--as", target, "--size", f"{WIDTH}x{HEIGHT}")
        bridge("send", source, "--to", f"127.0.0.1:{port}")
        received = []

        def five_frames():
            sender.send(picture)
            try:
                received.append(receiver.next_picture(timeout=0.05))
            except AssertionError:
                pass
            return len(received) >= 5 or None
        wait_until(five_frames, timeout=60, interval=0.02, what="five bridged frames")
        for frame in received:
            np.testing.assert_array_equal(frame, picture)
    finally:
        sender.release()
        receiver.release()


def test_h264_keeps_size_rate_and_picture(gl, bridge):
    source = "h264-src-" + uuid.uuid4().hex[:8]
    target = "h264-out-" + uuid.uuid4().hex[:8]
    port = free_udp_port()
    picture = smooth_picture(WIDTH, HEIGHT)
    sender = TextureSender(gl, source, WIDTH, HEIGHT)
    receiver = TextureReceiver(gl, target)
    try:
        bridge("receive", "--codec", "h264", "--port", str(port), "--as", target)
        bridge("send", source, "--codec", "h264", "--to", f"127.0.0.1:{port}")
        first = None
        deadline = time.monotonic() + 60
        while first is None and time.monotonic() < deadline:
            stream(sender, picture, 0.2, 1 / 30)
            try:
                first = receiver.next_picture(timeout=0.05)
            except AssertionError:
                pass
        assert first is not None, "no H.264 frame arrived"
        assert first.shape == picture.shape
        assert np.abs(first.astype(int) - picture).mean() < 6

        # About 30 frames a second go in; count what comes out over 3 s. The
        # bound is loose: the machine is shared, the encoder must not drop
        # most frames or hold them back.
        count, end = 0, time.monotonic() + 3
        next_send = time.monotonic()
        while time.monotonic() < end:
            if time.monotonic() >= next_send:
                sender.send(picture)
                next_send += 1 / 30
            if receiver.wrapper.is_updated():
                receiver.next_picture(timeout=1)
                count += 1
            time.sleep(0.002)
        assert count >= 30, f"{count} frames in 3 s"
    finally:
        sender.release()
        receiver.release()


@pytest.mark.parametrize("args, message", [
    (["send", "", "--to", "127.0.0.1:5000"], "empty"),
    (["send", "a\nb", "--to", "127.0.0.1:5000"], "control character"),
    (["send", "n" * 256, "--to", "127.0.0.1:5000"], "longer than 255 bytes"),
    (["send", "x", "--to", "127.0.0.1"], "not HOST:PORT"),
    (["send", "x", "--to", "127.0.0.1:0"], "not a port"),
    (["send", "x", "--to", "127.0.0.1:65536"], "not a port"),
    (["send", "x", "--to", "host;name:5000"], "not a host name"),
    (["send", "x", "--to", "::1:5000"], "in brackets"),
    (["receive", "--port", "5000", "--as", "x"], "give the sender's size"),
    (["receive", "--port", "5000", "--as", "x", "--size", "0x10"], "must be 1 to"),
    (["receive", "--port", "5000", "--as", "x", "--listen", "0.0.0.0 ! fakesink"], "not a host name"),
])
def test_bad_arguments_are_refused(capsys, args, message):
    with pytest.raises(SystemExit) as exit_:
        vemo_bridge.main(args)
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err
