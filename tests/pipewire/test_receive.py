"""vemo-pipewire receive: PipeWire nodes of GStreamer's (pipewiresink) become
vemo senders whose frames reach vemo's image and texture receivers exactly."""
from __future__ import annotations

import signal
import time
import uuid

import frames
import moderngl
import numpy as np
import pytest
import vemo
from pw_support import live_senders, match, vemo_node_name, wait_until


def node_up(pipewire, name: str) -> dict:
    return wait_until(lambda: pipewire.nodes().get(name), what=f"node {name}")


def receive_matching(name: str, reference: list[np.ndarray], count: int) -> list[int]:
    """`count` frames of the sender `name`, each exactly one of `reference`."""
    indices = []
    with vemo.ImageReceiver(name) as receiver:
        deadline = time.monotonic() + 20
        while len(indices) < count and time.monotonic() < deadline:
            image = receiver.receive(timeout=1.0)
            if image is not None:
                indices.append(match(image, reference))
    assert len(indices) == count, f"{len(indices)} of {count} frames from {name!r}"
    return indices


@pytest.mark.parametrize("fmt", ["RGBA", "BGRA", "RGBx", "BGRx"])
def test_pipewiresink_frames_reach_an_image_receiver_exactly(pipewire, env, mirror, source, tmp_path, fmt):
    node = "gst.src." + uuid.uuid4().hex[:8]
    description = f"Screen cast {fmt} ü"  # the sender takes the description, exactly
    reference = source(node, description, 64, 32, fmt).reference(tmp_path)
    node_up(pipewire, node)
    program = mirror("receive", node)
    indices = receive_matching(description, reference, 20)
    assert len(set(indices)) >= 5, indices  # moving frames, not one frame again and again
    entry = live_senders(env)[description]
    assert (entry["width"], entry["height"], entry["format"]) == (64, 32, "RGBA8")
    assert program.running(), program.output()


def test_a_texture_receiver_gets_the_picture_upright(pipewire, env, mirror, source, tmp_path):
    node = "gst.src." + uuid.uuid4().hex[:8]
    reference = source(node, "unused", 32, 32).reference(tmp_path)
    # By object serial, under a name of our choosing.
    serial = node_up(pipewire, node)["object.serial"]
    mirror("receive", str(serial), "--as", "tex in")
    ctx = moderngl.create_standalone_context(backend="egl")
    try:
        texture = ctx.texture((32, 32), 4)
        with vemo.TextureReceiver("tex in") as receiver:
            checked = 0
            deadline = time.monotonic() + 20
            while checked < 5 and time.monotonic() < deadline:
                if receiver.wait(timeout=1.0) and receiver.receive_texture(texture.glo) == (32, 32):
                    rows = np.frombuffer(texture.read(), np.uint8).reshape(32, 32, 4)
                    match(rows[::-1], reference)  # a texture's first row is the picture's bottom one
                    checked += 1
        assert checked == 5
    finally:
        ctx.release()


def test_the_sender_goes_within_a_second_of_the_node_and_returns_with_it(pipewire, env, mirror, source, tmp_path):
    node = "gst.src." + uuid.uuid4().hex[:8]
    first = source(node, "comes and goes", 64, 16)
    node_up(pipewire, node)
    program = mirror("receive", node)
    receive_matching("comes and goes", first.reference(tmp_path / "a"), 3)
    first.pipeline.signal(signal.SIGKILL)
    gone = time.monotonic()
    wait_until(lambda: "comes and goes" not in live_senders(env), timeout=5, interval=0.02)
    assert time.monotonic() - gone < 1.0
    # The same node again, at another size: the same sender, following it.
    again = source(node, "comes and goes", 32, 32)
    wait_until(lambda: live_senders(env).get("comes and goes", {}).get("width") == 32, timeout=10)
    receive_matching("comes and goes", again.reference(tmp_path / "b"), 3)
    assert program.running(), program.output()


def test_size_changes_are_followed(pipewire, env, sender, mirror):
    # A producer that renegotiates mid-stream: a vemo sender published through
    # one mirror, received back under another name through a second one.
    name, _ = sender("20x10,30x8", "--every", "30")
    mirror("publish", name)
    node = vemo_node_name(name)
    node_up(pipewire, node)
    mirror("receive", node, "--as", "resized copy")
    shapes = set()
    with vemo.ImageReceiver("resized copy") as receiver:
        deadline = time.monotonic() + 20
        while len(shapes) < 2 and time.monotonic() < deadline:
            image = receiver.receive(timeout=1.0)
            if image is not None:
                frames.check(image)
                shapes.add(image.shape[:2])
    assert shapes == {(10, 20), (8, 30)}
