"""vemosrc: senders of this process or of others, received by GStreamer
pipelines that write the frames to files."""
from __future__ import annotations

import subprocess
import sys
import time
import uuid
from pathlib import Path

import numpy as np
import pytest
from gst_support import TextureSender, random_picture, wait_until

HERE = Path(__file__).resolve().parent
WIDTH, HEIGHT = 97, 61

OUTPUTS = {
    "RGBA": ["video/x-raw,format=RGBA"],
    "BGRA": ["video/x-raw,format=BGRA"],
    "gl": ["video/x-raw(memory:GLMemory),format=RGBA", "!", "gldownload", "!", "video/x-raw,format=RGBA"],
}


def fresh_name() -> str:
    return "gst-src-" + uuid.uuid4().hex[:8]


@pytest.fixture
def sender(gl):
    senders: list[TextureSender] = []

    def make(name: str, width: int = WIDTH, height: int = HEIGHT) -> TextureSender:
        senders.append(TextureSender(gl, name, width, height))
        return senders[-1]

    yield make
    for s in senders:
        s.release()


@pytest.fixture
def sender_process():
    """Senders in processes of their own, killed after the test."""
    processes: list[subprocess.Popen] = []

    def start(name: str, seed: int) -> subprocess.Popen:
        process = subprocess.Popen(
            [sys.executable, str(HERE / "picture_sender.py"), name, str(WIDTH), str(HEIGHT), str(seed)],
            stdout=subprocess.PIPE, text=True, cwd=HERE)
        processes.append(process)
        assert process.stdout.readline().strip() == "sending"
        return process

    yield start
    for process in processes:
        process.kill()
        process.wait()


class FrameFiles:
    """Frames written one per file by multifilesink, read back as pictures."""

    def __init__(self, directory: Path):
        self.directory = directory
        self.location = str(directory / "frame-%06d.raw")

    def pictures(self) -> list[np.ndarray]:
        found = []
        for path in sorted(self.directory.glob("frame-*.raw")):
            data = path.read_bytes()
            for width, height in self.sizes:
                if len(data) == width * height * 4:
                    found.append(np.frombuffer(data, np.uint8).reshape(height, width, 4))
                    break
            else:
                found.append(None)  # being written, or of no size sent
        return found

    def contains(self, picture: np.ndarray) -> bool:
        return any(p is not None and p.shape == picture.shape and np.array_equal(p, picture)
                   for p in self.pictures())


def send_until(sender: TextureSender, picture: np.ndarray, condition, what: str):
    def sent_and_checked():
        sender.send(picture)
        return condition() or None
    wait_until(sent_and_checked, timeout=30, interval=0.01, what=what)


@pytest.mark.parametrize("output", list(OUTPUTS))
def test_sender_frames_arrive_pixel_for_pixel(gst, sender, tmp_path, output):
    name = fresh_name()
    picture = random_picture(WIDTH, HEIGHT, seed=1)
    out = tmp_path / "out.raw"
    pipeline = gst.start("vemosrc", f"sender-name={name}", "num-buffers=3", "!", *OUTPUTS[output], "!",
                         "filesink", f"location={out}")
    s = sender(name)
    send_until(s, picture, lambda: not pipeline.running(), "the pipeline to take three frames")
    assert pipeline.process.returncode == 0, pipeline.output()
    frames = np.frombuffer(out.read_bytes(), np.uint8).reshape(-1, HEIGHT, WIDTH, 4)
    expected = picture[..., [2, 1, 0, 3]] if output == "BGRA" else picture
    assert len(frames) == 3
    for frame in frames:
        np.testing.assert_array_equal(frame, expected)


@pytest.mark.parametrize("output", ["RGBA", "gl"])
def test_caps_follow_the_senders_size_both_ways(gst, sender, tmp_path, output):
    name = fresh_name()
    files = FrameFiles(tmp_path)
    sequence = [((WIDTH, HEIGHT), 1), ((2 * WIDTH, HEIGHT + 7), 2), ((WIDTH // 2, HEIGHT // 3), 3)]
    files.sizes = [size for size, _ in sequence]
    pipeline = gst.start("vemosrc", f"sender-name={name}", "!", *OUTPUTS[output], "!",
                         "multifilesink", f"location={files.location}")
    s = sender(name)
    for (width, height), seed in sequence:
        if (width, height) != (s.texture.size):
            s.resize(width, height)
        picture = random_picture(width, height, seed)
        send_until(s, picture, lambda picture=picture: files.contains(picture), f"a {width}x{height} frame")
        assert pipeline.running(), pipeline.output()
    pipeline.stop()
    expected = [random_picture(w, h, seed) for (w, h), seed in sequence]
    for picture in files.pictures():
        assert picture is not None, "a frame of a size never sent"
        assert any(picture.shape == e.shape and np.array_equal(picture, e) for e in expected)


def test_waits_while_the_sender_is_gone_and_resumes_when_it_returns(gst, sender_process, tmp_path):
    """The sender is killed, not released: its process leaves everything as it
    was. vemosrc keeps running and takes the frames of the new sender."""
    name = fresh_name()
    files = FrameFiles(tmp_path)
    files.sizes = [(WIDTH, HEIGHT)]
    pipeline = gst.start("vemosrc", f"sender-name={name}", "!", "video/x-raw,format=RGBA", "!",
                         "multifilesink", f"location={files.location}")
    first = sender_process(name, seed=1)
    wait_until(lambda: files.contains(random_picture(WIDTH, HEIGHT, 1)), what="the first sender's frames")
    first.kill()
    first.wait()
    sender_process(name, seed=2)
    wait_until(lambda: files.contains(random_picture(WIDTH, HEIGHT, 2)), what="the second sender's frames")
    assert pipeline.running(), pipeline.output()


def test_without_waiting_the_stream_ends_when_there_is_no_sender(gst, sender, tmp_path):
    name = fresh_name()
    done = gst.run("vemosrc", f"sender-name={name}", "wait-for-sender=false", "!", "fakesink", timeout=60)
    assert done.process.returncode == 0, done.output()

    # ...and when the sender it was following goes away.
    out = tmp_path / "out.raw"
    s = sender(name)
    picture = random_picture(WIDTH, HEIGHT, seed=4)
    s.send(picture)
    pipeline = gst.start("vemosrc", f"sender-name={name}", "wait-for-sender=false", "!",
                         "video/x-raw,format=RGBA", "!", "filesink", f"location={out}")
    send_until(s, picture, lambda: out.exists() and out.stat().st_size >= picture.size, "a frame")
    s.release()
    assert pipeline.wait(60) == 0, pipeline.output()


@pytest.mark.parametrize("pipeline, message", [
    (["vemosrc", f"sender-name={'n' * 256}", "!", "fakesink"], "longer than 255 bytes"),
    (["vemosrc", "wait-for-sender=maybe", "!", "fakesink"], "could not set property"),
], ids=["long-name", "not-a-boolean"])
def test_bad_settings_fail_with_a_gstreamer_error(gst, pipeline, message):
    done = gst.run(*pipeline, timeout=60)
    output = done.output()
    assert done.process.returncode > 0, output
    assert message in output, output


def test_frames_memory_cannot_take_fail_in_system_memory_and_arrive_in_gl(gst, gl, tmp_path):
    """A one-channel (R8) texture's frames: the library copies only RGB and
    RGBA frames into memory, so system memory gets a clear error, and GL
    memory the picture as OpenGL converts it (red, 0, 0, 255)."""
    name = fresh_name()
    red = random_picture(WIDTH, HEIGHT, seed=5)[..., 0]
    wrapper = __import__("_vemo_core").SenderWrapper(name, WIDTH, HEIGHT)
    texture = gl.texture((WIDTH, HEIGHT), 1)
    try:
        texture.write(np.ascontiguousarray(np.flipud(red)).tobytes())
        wrapper.send_texture(texture.glo)
        refused = gst.run("vemosrc", f"sender-name={name}", "!", "video/x-raw", "!", "fakesink")
        assert refused.process.returncode > 0
        assert "reach system memory only" in refused.output(), refused.output()

        out = tmp_path / "out.raw"
        taken = gst.start("vemosrc", f"sender-name={name}", "num-buffers=1", "!", *OUTPUTS["gl"], "!",
                          "filesink", f"location={out}")
        wait_until(lambda: (wrapper.send_texture(texture.glo) and not taken.running()) or None,
                   what="a frame in GL memory")
        assert taken.process.returncode == 0, taken.output()
        frame = np.frombuffer(out.read_bytes(), np.uint8).reshape(HEIGHT, WIDTH, 4)
        np.testing.assert_array_equal(frame[..., 0], red)
        assert (frame[..., 1:3] == 0).all() and (frame[..., 3] == 255).all()
    finally:
        wrapper.release()
        texture.release()


def test_buffers_carry_the_senders_publish_times(gst, sender):
    """PTS differences are the differences of the times the frames were
    published, not of when vemosrc happened to look, nor a frame count."""
    import re
    import time

    from gst_support import Pipeline

    name = fresh_name()
    pipeline = Pipeline(["gst-launch-1.0", "-v", "vemosrc", f"sender-name={name}", "num-buffers=4", "!",
                         "fakesink", "silent=false"], gst.env)
    gst.pipelines.append(pipeline)
    s = sender(name)
    pts = re.compile(r"last-message = chain.*?pts: (\d+):(\d\d):(\d\d)\.(\d{9})")

    def stamps():
        return [int(h) * 3600 + int(m) * 60 + int(sec) + int(ns) / 1e9
                for h, m, sec, ns in pts.findall(pipeline.output())]
    # The first frame may predate the pipeline's start (its PTS is then 0);
    # the three after it are published while it plays.
    sent = []
    for gap in (0.0, 0.2, 0.3, 0.5):
        time.sleep(gap)
        s.send(random_picture(WIDTH, HEIGHT, seed=len(sent)))
        sent.append(time.monotonic())
        count = len(sent)
        wait_until(lambda count=count: len(stamps()) >= count or None, what=f"buffer {count}")
    assert pipeline.wait(60) == 0, pipeline.output()
    got = stamps()
    for i in (2, 3):
        assert abs((got[i] - got[i - 1]) - (sent[i] - sent[i - 1])) < 0.05, (got, sent)


@pytest.mark.parametrize("settings, expected", [
    ([], "No vemo sender named \"{name}\" after 2000 ms; still waiting for it"),
    (["warning-timeout=300"], "No vemo sender named \"{name}\" after 300 ms; still waiting for it"),
], ids=["default", "set"])
def test_a_missing_sender_is_warned_of_on_the_bus_and_still_waited_for(gst, sender, tmp_path, settings, expected):
    """gst-launch prints each warning message of the pipeline's bus."""
    name = fresh_name()
    out = tmp_path / "out.raw"
    pipeline = gst.start("vemosrc", f"sender-name={name}", *settings, "num-buffers=1", "!",
                         "video/x-raw,format=RGBA", "!", "filesink", f"location={out}", bus_messages=True)
    wait_until(lambda: expected.format(name=name) in pipeline.output() or None, timeout=30,
               what="the warning naming the sender")
    assert pipeline.output().count("No vemo sender") == 1, "one warning for one absence"
    assert pipeline.running(), pipeline.output()
    picture = random_picture(WIDTH, HEIGHT, seed=5)
    send_until(sender(name), picture, lambda: not pipeline.running(), "the sender's frame")
    assert pipeline.wait(60) == 0, pipeline.output()
    assert out.stat().st_size == picture.size


def test_no_warning_when_told_never_to_warn_or_the_sender_is_there(gst, sender):
    silent = gst.start("vemosrc", f"sender-name={fresh_name()}", "warning-timeout=0", "!", "fakesink",
                       bus_messages=True)
    present_name = fresh_name()
    present = sender(present_name)  # registered by its first frame, then silent
    present.send(random_picture(WIDTH, HEIGHT, seed=6))
    followed = gst.start("vemosrc", f"sender-name={present_name}", "warning-timeout=100", "!", "fakesink",
                         bus_messages=True)
    time.sleep(1.5)
    for pipeline in (silent, followed):
        assert pipeline.running() and "No vemo sender" not in pipeline.output(), pipeline.output()
