"""vemo-bridge over loopback: a sender of this process carried through RTP or
SRT to a vemo sender of another name, received back here. Across machines
(network namespaces, loss, delay, discovery): test_vemo_bridge_network.py."""
from __future__ import annotations

import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path

import _vemo_core
import numpy as np
import pytest
from bridge_support import BRIDGE, HEIGHT, PASSPHRASE, WIDTH, first_picture, passphrase_file, psnr, smooth_picture
from gst_support import TextureReceiver, TextureSender, random_picture, wait_until

sys.path.insert(0, str(BRIDGE.parent))
import vemo_bridge  # noqa: E402


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Bridge:
    """One vemo-bridge process, its stderr kept in a file."""

    def __init__(self, args: tuple[str, ...], env: dict[str, str], log_dir):
        self.log = log_dir / f"bridge-{uuid.uuid4().hex[:8]}.log"
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen([sys.executable, str(BRIDGE), *args], env=env,
                                            stdout=subprocess.DEVNULL, stderr=out)

    def output(self) -> str:
        return self.log.read_text(errors="replace")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def bridge(gst_env, tmp_path):
    bridges: list[Bridge] = []

    def start(*args: str) -> Bridge:
        bridges.append(Bridge(args, gst_env, tmp_path))
        return bridges[-1]

    yield start
    for one in bridges:
        one.stop()


def collect(sender: TextureSender, receiver: TextureReceiver, picture: np.ndarray, count: int,
            timeout: float = 60) -> list[np.ndarray]:
    """Sends `picture` until `count` frames have come back."""
    received: list[np.ndarray] = []

    def enough():
        sender.send(picture)
        try:
            received.append(receiver.next_picture(timeout=0.03))
        except AssertionError:
            pass
        return len(received) >= count or None
    wait_until(enough, timeout=timeout, interval=0.01, what=f"{count} bridged frames")
    return received


def stream(sender: TextureSender, picture: np.ndarray, seconds: float, interval: float):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sender.send(picture)
        time.sleep(interval)


def test_raw_video_arrives_exactly_and_follows_the_senders_size(gl, bridge):
    # A name with pipeline syntax in it: it must stay a name.
    source = f'cam "{uuid.uuid4().hex[:6]}" ! fakesink name=x'
    target = "bridged-" + uuid.uuid4().hex[:8]
    port = free_udp_port()
    picture = random_picture(WIDTH, HEIGHT, seed=7)
    sender = TextureSender(gl, source, WIDTH, HEIGHT)
    receiver = TextureReceiver(gl, target)
    try:
        # No size is given: the receiver learns it from the stream.
        bridge("receive", "--port", str(port), "--as", target)
        bridge("send", source, "--to", f"127.0.0.1:{port}")
        for frame in collect(sender, receiver, picture, 5):
            np.testing.assert_array_equal(frame, picture)
        sender.resize(WIDTH + 40, HEIGHT - 20)
        wider = random_picture(WIDTH + 40, HEIGHT - 20, seed=8)
        frames = collect(sender, receiver, wider, 30)
        assert any(f.shape == wider.shape for f in frames)
        for frame in frames:
            if frame.shape == wider.shape:
                np.testing.assert_array_equal(frame, wider)
            else:  # a frame of the old size still on its way
                np.testing.assert_array_equal(frame, picture)
    finally:
        sender.release()
        receiver.release()


def test_a_raw_frame_whose_size_belies_its_caps_is_refused(gst, bridge):
    """A hostile peer's stream says 160x120 and sends 100x100 frames: each is
    refused with a message, and nothing is published."""
    target = "refusing-" + uuid.uuid4().hex[:8]
    port = free_udp_port()
    receiving = bridge("receive", "--port", str(port), "--as", target)
    gst.start("videotestsrc", "is-live=true", "!", "video/x-raw,format=RGBA,width=100,height=100", "!",
              "capssetter", "caps=video/x-raw,width=160,height=120", "!",
              "rtpgstpay", "pt=96", "config-interval=1", "!", "udpsink", "host=127.0.0.1", f"port={port}")
    wait_until(lambda: "was refused" in receiving.output(), timeout=30, what="the refusal")
    assert "40000 bytes was refused: 160x120 RGBA is 76800" in receiving.output()
    assert receiving.process.poll() is None, "one bad frame must not end the bridge"
    assert not _vemo_core.ReceiverWrapper(target).is_updated()


@pytest.mark.parametrize("send_mode, codec", [("caller", "h264"), ("listener", "h265")])
def test_srt_carries_the_picture_encrypted_either_side_calling(gl, bridge, tmp_path, send_mode, codec):
    source = "srt-src-" + uuid.uuid4().hex[:8]
    target = "srt-out-" + uuid.uuid4().hex[:8]
    port = free_udp_port()
    secret = passphrase_file(tmp_path)
    picture = smooth_picture(WIDTH, HEIGHT)
    sender = TextureSender(gl, source, WIDTH, HEIGHT)
    receiver = TextureReceiver(gl, target)
    common = ["--transport", "srt", "--codec", codec, "--passphrase-file", str(secret)]
    try:
        if send_mode == "caller":
            ends = [bridge("receive", "--port", str(port), "--as", target, *common),
                    bridge("send", source, "--to", f"127.0.0.1:{port}", *common)]
        else:
            ends = [bridge("send", source, "--port", str(port), *common),
                    bridge("receive", "--from", f"127.0.0.1:{port}", "--as", target, *common)]
        frames = collect(sender, receiver, picture, 10)
        # The encoder settles after its first frames; 30 dB is a faithful
        # picture, where a wrong colour order or a crop gives under 15.
        assert frames[-1].shape == picture.shape
        assert psnr(frames[-1], picture) > 30, psnr(frames[-1], picture)
        for end in ends:  # the passphrase is on no command line of the bridge or its children
            for pid in [end.process.pid, *_children(end.process.pid)]:
                assert PASSPHRASE.encode() not in Path(f"/proc/{pid}/cmdline").read_bytes()
            assert PASSPHRASE not in end.output()
        # The frame before a pause arrives on its own: nothing on the way
        # holds a frame back until the next one comes. (x264, given frames
        # at a variable rate as a vemo sender makes them, holds one frame to
        # learn its duration from the next: H.265 only, whose encoder is told
        # a rate.)
        if codec == "h265":
            assert_the_frame_before_a_pause_arrives(sender, receiver, picture)
    finally:
        sender.release()
        receiver.release()


def assert_the_frame_before_a_pause_arrives(sender: TextureSender, receiver: TextureReceiver,
                                        picture: np.ndarray) -> None:
    last = picture.copy()
    last[..., :3] = 255 - picture[..., :3]
    sender.send(last)
    deadline = time.monotonic() + 5
    arrived = None
    while arrived is None and time.monotonic() < deadline:
        try:
            frame = receiver.next_picture(timeout=0.2)
        except AssertionError:
            continue
        if psnr(frame, last) > 30:
            arrived = frame
    assert arrived is not None, "the last frame sent before a pause never arrived"


def _children(pid: int) -> list[int]:
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(c) for c in text.split()]


def test_srt_without_the_passphrase_gets_nothing_and_is_told_why(gl, bridge, tmp_path):
    source = "srt-locked-" + uuid.uuid4().hex[:8]
    target = "srt-wrong-" + uuid.uuid4().hex[:8]
    port = free_udp_port()
    sender = TextureSender(gl, source, WIDTH, HEIGHT)
    try:
        bridge("send", source, "--transport", "srt", "--port", str(port),
               "--passphrase-file", str(passphrase_file(tmp_path)))
        wrong = bridge("receive", "--transport", "srt", "--from", f"127.0.0.1:{port}", "--as", target,
                       "--passphrase-file", str(passphrase_file(tmp_path, "not the right one")))
        # A client that is not ours, with no passphrase at all.
        bare = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "3000000", "-show_entries",
                               "stream=codec_name", "-of", "csv", f"srt://127.0.0.1:{port}?mode=caller"],
                              capture_output=True, text=True, timeout=60)
        end = time.monotonic() + 4
        while time.monotonic() < end:
            sender.send(smooth_picture(WIDTH, HEIGHT))
            time.sleep(1 / 30)
        assert "h264" not in bare.stdout
        assert not _vemo_core.ReceiverWrapper(target).is_updated()
        assert "Incorrect passphrase" in wrong.output()
        assert "same passphrase file" in wrong.output()
    finally:
        sender.release()


def test_ffprobe_decodes_the_srt_stream_with_the_passphrase(gst, bridge, tmp_path):
    source = "srt-probe-" + uuid.uuid4().hex[:8]
    port = free_udp_port()
    gst.start("videotestsrc", "is-live=true", "!", f"video/x-raw,format=RGBA,width={WIDTH},height={HEIGHT}", "!",
              "vemosink", f"sender-name={source}")
    bridge("send", source, "--transport", "srt", "--port", str(port),
           "--passphrase-file", str(passphrase_file(tmp_path)))
    # ffprobe takes the passphrase only in its URL: this is the test's own
    # short-lived process, and the passphrase a throwaway.
    url = f"srt://127.0.0.1:{port}?mode=caller&passphrase={PASSPHRASE}&pbkeylen=32"
    probe = wait_until(lambda: (done := subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
        capture_output=True, text=True, timeout=60)).stdout.strip() and done or None, timeout=60, interval=0.5,
        what="ffprobe to read the stream")
    assert probe.stdout.split()[0] == f"h264,{WIDTH},{HEIGHT}", probe.stderr


def test_a_port_in_use_is_a_clear_error(gst_env, tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        taken = holder.getsockname()[1]
        for extra in ([], ["--transport", "srt", "--listen", "127.0.0.1",
                           "--passphrase-file", str(passphrase_file(tmp_path))]):
            done = subprocess.run([sys.executable, str(BRIDGE), "receive", "--port", str(taken), "--as", "x", *extra],
                                  env=gst_env, capture_output=True, text=True, timeout=60)
            assert done.returncode == 1
            assert f"{taken}" in done.stderr and ("Address already in use" in done.stderr or "bind" in done.stderr)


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
        first = first_picture(receiver, lambda: stream(sender, picture, 0.2, 1 / 30))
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
    (["send", "\u00e4" * 128, "--to", "127.0.0.1:5000"], "longer than 255 bytes"),
    (["send", "a\udcffb", "--to", "127.0.0.1:5000"], "not valid UTF-8"),
    (["send", "x", "--to", "127.0.0.1"], "not HOST:PORT"),
    (["send", "x", "--to", "127.0.0.1:0"], "not a port"),
    (["send", "x", "--to", "127.0.0.1:65536"], "not a port"),
    (["send", "x", "--to", "host;name:5000"], "not a host name"),
    (["send", "x", "--to", "::1:5000"], "in brackets"),
    (["receive", "--as", "x"], "give --port PORT"),
    (["receive", "--port", "5000", "--as", "x", "--size", "64x64"], "leave out --size"),
    (["send", "x", "--to", "127.0.0.1:5000", "--transport", "srt", "--codec", "raw"], "no raw video"),
    (["send", "x", "--to", "127.0.0.1:5000", "--codec", "h265"], "over SRT only"),
    (["send", "x", "--to", "127.0.0.1:5000", "--transport", "srt"], "always encrypted"),
    (["send", "x", "--transport", "srt", "--passphrase-file", "/dev/null"], "--to HOST:PORT"),
    (["send", "x", "--to", "127.0.0.1:5000", "--transport", "srt", "--srt-latency", "5"], "SRT latency"),
    (["receive", "host/", "--as", "x"], "empty"),
    (["receive", "nohost", "--as", "x"], "not HOST/NAME"),
    (["receive", "--port", "5000", "--as", "x", "--listen", "0.0.0.0 ! fakesink"], "not a host name"),
])
def test_bad_arguments_are_refused(capsys, args, message):
    with pytest.raises(SystemExit) as exit_:
        vemo_bridge.main(args)
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("text, mode, message", [
    (PASSPHRASE, 0o644, "may be read by group or others (mode 0644): chmod 600"),
    (PASSPHRASE, 0o640, "may be read by group or others"),
    ("short", 0o600, "10 to 79 characters"),
    ("x" * 80, 0o600, "10 to 79 characters"),
    (None, 0o600, "No such file"),
])
def test_a_passphrase_file_others_could_read_or_that_is_unusable_is_refused(capsys, tmp_path, text, mode, message):
    path = passphrase_file(tmp_path, text, mode) if text is not None else tmp_path / "absent"
    with pytest.raises(SystemExit) as exit_:
        vemo_bridge.main(["receive", "--transport", "srt", "--port", "5000", "--as", "x",
                          "--passphrase-file", str(path)])
    assert exit_.value.code == 2
    err = capsys.readouterr().err
    assert message in err
    assert PASSPHRASE not in err and "xxxxxxxxxx" not in err


def test_print_pipeline_leaves_the_passphrase_out(capsys, tmp_path):
    secret = passphrase_file(tmp_path)
    assert vemo_bridge.main(["send", "cam", "--transport", "srt", "--to", "192.0.2.1:9000",
                             "--passphrase-file", str(secret), "--print-pipeline"]) == 0
    out, err = capsys.readouterr()
    assert "srtsink" in out and "mode=caller" in out and "latency=120" in out
    assert PASSPHRASE not in out + err and "not printed" in err
