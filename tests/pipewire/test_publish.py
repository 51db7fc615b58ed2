"""vemo-pipewire publish: vemo senders reach PipeWire consumers that are not
ours (GStreamer's pipewiresrc), every pixel exactly, one buffer per frame."""
from __future__ import annotations

import signal
import time

import frames
import pytest
from pw_support import Capture, vemo_node_name, wait_until


def node_of(pipewire, sender_name: str, timeout: float = 10.0) -> dict:
    name = vemo_node_name(sender_name)
    return wait_until(lambda: pipewire.nodes().get(name), timeout=timeout, what=f"node {name}")


@pytest.mark.parametrize("camera", [False, True], ids=["source", "camera"])
def test_each_sender_is_a_video_source_node_named_after_it(pipewire, sender, mirror, camera):
    name, _ = sender("16x16", name="Studio cam #2/é " + str(camera))
    program = mirror("publish", *(["--camera"] if camera else []))
    props = node_of(pipewire, name)
    assert props["node.name"] == vemo_node_name(name) == f"vemo.Studio_cam__2___{camera}"
    assert props["media.class"] == "Video/Source"
    assert props["node.description"] == name and props["vemo.sender"] == name
    assert (props.get("media.role") == "Camera") is camera
    assert program.running(), program.output()


@pytest.mark.parametrize(("sizes", "args", "dtype"), [
    ("33x17", (), "uint8"),                              # odd width and height: no padding assumed
    ("40x30,24x20", ("--every", "30"), "uint8"),          # a size change mid-stream
    ("31x9", ("--dtype", "float32"), "float32"),         # floats, given to GStreamer as RGBA in the one copy
], ids=["odd-size", "size-change", "float"])
def test_frames_reach_pipewiresrc_exactly(pipewire, env, sender, mirror, tmp_path, sizes, args, dtype):
    name, _ = sender(sizes, *args)
    mirror("publish", name)
    node = node_of(pipewire, name)["node.name"]
    capture = Capture(env, node, tmp_path / "frames")
    dims = [tuple(int(v) for v in s.split("x")) for s in sizes.split(",")]
    wait_until(lambda: len({f.shape for f in capture.frames(dims)}) == len(dims) and len(capture.files()) >= 45,
               timeout=20, what="frames of every size")
    capture.stop()
    received = capture.frames(dims)
    numbers = [frames.check(f, dtype) for f in received]  # every pixel, top row first, alpha straight
    # One buffer per frame: no frame twice, and, at this rate, none missed.
    assert numbers == sorted(set(numbers)), numbers
    assert numbers[-1] - numbers[0] + 1 - len(numbers) <= 2, numbers
    if len(dims) == 2:
        # The new size is renegotiated at the frame that has it; the old size never comes back.
        shapes = [f.shape[:2][::-1] for f in received]
        first_new = shapes.index(dims[1])
        assert all(s == dims[0] for s in shapes[:first_new]) and all(s == dims[1] for s in shapes[first_new:])
        assert all((n >= 30) == (s == dims[1]) for n, s in zip(numbers, shapes, strict=True))


def test_header_carries_publish_time_and_frame_number(pipewire, env, sender, mirror, processes):
    name, _ = sender("8x8", "--fps", "25")
    mirror("publish", name)
    node = node_of(pipewire, name)["node.name"]
    # identity prints each buffer's offset (pipewiresrc's copy of the header's seq) and pts (from the header's pts).
    probe = processes(["gst-launch-1.0", "-v", "pipewiresrc", f"target-object={node}", "num-buffers=20", "!",
                       "video/x-raw,format=RGBA", "!", "identity", "silent=false", "!", "fakesink"], env)
    assert probe.wait(30) == 0, probe.output()
    chains = [line for line in probe.output().splitlines() if "identity0: last-message = chain" in line]
    offsets = [int(line.split("offset: ")[1].split(",")[0]) for line in chains]
    assert len(offsets) >= 10, probe.output()
    assert offsets == sorted(set(offsets)), offsets  # vemo frame numbers, each once
    pts = [sum(float(part) * scale for part, scale in zip(line.split("pts: ")[1].split(",")[0].split(":"),
                                                          (3600, 60, 1), strict=True)) for line in chains]
    # The sender's own 40 ms between publishes, per frame number (a frame a
    # loaded machine dropped on the way widens a gap, not the rate).
    per_frame = sorted((b - a) / (m - n) for a, b, n, m in zip(pts, pts[1:], offsets, offsets[1:], strict=False))
    assert 0.03 < per_frame[len(per_frame) // 2] < 0.05, per_frame


def test_a_killed_sender_loses_its_node_within_a_second(pipewire, sender, mirror):
    name, process = sender("16x16")
    program = mirror("publish")
    node_of(pipewire, name)
    process.signal(signal.SIGKILL)
    killed = time.monotonic()
    wait_until(lambda: vemo_node_name(name) not in pipewire.nodes(), timeout=5, interval=0.02)
    assert time.monotonic() - killed < 1.0
    # Senders that come later are published too.
    later, _ = sender("8x8")
    node_of(pipewire, later)
    assert program.running(), program.output()


def test_a_stopped_consumer_holds_up_neither_the_sender_nor_the_others(pipewire, env, sender, mirror, tmp_path):
    name, _ = sender("64x48", "--fps", "30")
    mirror("publish", name)
    node = node_of(pipewire, name)["node.name"]
    consumers = [Capture(env, node, tmp_path / f"c{i}") for i in range(8)]
    wait_until(lambda: all(len(c.files()) >= 5 for c in consumers), timeout=20, what="all 8 consumers taking frames")
    consumers[0].pipeline.signal(signal.SIGSTOP)
    time.sleep(1.0)
    before = [len(c.files()) for c in consumers]
    first = [frames.number_of(f) for f in consumers[1].frames([(64, 48)])[-1:]]
    time.sleep(3.0)
    after = [len(c.files()) for c in consumers]
    last = [frames.number_of(f) for f in consumers[1].frames([(64, 48)])[-1:]]
    sent = last[0] - first[0]
    assert sent >= 0.9 * 30 * 3, f"the sender slowed down: {sent} frames in 3 s"
    for i in range(1, 8):
        assert after[i] - before[i] >= 0.9 * sent, (i, before, after, sent)
    assert after[0] == before[0]
    consumers[0].pipeline.signal(signal.SIGCONT)
    wait_until(lambda: len(consumers[0].files()) > after[0] + 5, timeout=10, what="the stopped consumer resuming")
    for c in consumers:
        c.stop()
