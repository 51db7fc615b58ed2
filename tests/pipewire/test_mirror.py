"""vemo-pipewire with no subcommand mirrors both ways at once, never echoing;
bad input and a missing or vanishing PipeWire get a clear word; --follow
waits for PipeWire and carries on when it comes back."""
from __future__ import annotations

import os
import signal
import time
import uuid

import frames
import pytest
import vemo
from pw_support import Capture, live_senders, match, vemo_node_name, wait_until


def test_both_directions_at_once_with_no_echo(pipewire, env, sender, mirror, source, tmp_path):
    sent_name, _ = sender("20x10")
    gst_node = "gst.src." + uuid.uuid4().hex[:8]
    reference = source(gst_node, "from PipeWire", 64, 32).reference(tmp_path / "ref")
    wait_until(lambda: gst_node in pipewire.nodes())
    program = mirror()

    # vemo -> PipeWire
    published = vemo_node_name(sent_name)
    wait_until(lambda: published in pipewire.nodes(), what=published)
    capture = Capture(env, published, tmp_path / "cap")
    wait_until(lambda: len(capture.files()) >= 5, timeout=20, what="frames at pipewiresrc")
    capture.stop()
    for image in capture.frames([(20, 10)]):
        frames.check(image)
    # PipeWire -> vemo
    wait_until(lambda: "from PipeWire" in live_senders(env), what="the received sender")
    with vemo.ImageReceiver("from PipeWire") as receiver:
        image = receiver.receive(timeout=5.0)
        assert image is not None
        match(image, reference)

    # Nothing comes back: the made sender is not published, the published node not received.
    time.sleep(1.5)
    nodes, senders = pipewire.nodes(), live_senders(env)
    assert vemo_node_name("from PipeWire") not in nodes
    assert sorted(senders) == sorted([sent_name, "from PipeWire"]), senders
    assert program.running(), program.output()
    assert "cannot" not in program.output(), program.output()


@pytest.mark.parametrize(("args", "message"), [
    (["receive", "no.such.node"], "no PipeWire node has node.name or object.serial 'no.such.node'"),
    (["receive", "Dummy-Driver"], "not a video source"),
    (["receive", "x", "--as", "n" * 256], "a sender name is 1 to 255 bytes of UTF-8"),
    (["publish", "n" * 256], "a sender name is 1 to 255 bytes of UTF-8"),
    (["receive"], "receive needs a NODE"),
    (["--frobnicate"], "unknown option --frobnicate"),
], ids=["unknown-node", "not-video", "long-as", "long-publish", "no-node", "bad-option"])
def test_bad_input_gets_a_clear_error(pipewire, mirror, args, message):
    program = mirror(*args)
    assert program.wait(20) == 1
    assert message in program.output(), program.output()


def test_a_format_the_library_cannot_publish_is_named(pipewire, mirror, source):
    node = "gst.src." + uuid.uuid4().hex[:8]
    source(node, "yuv", 32, 16, "I420")
    wait_until(lambda: node in pipewire.nodes())
    program = mirror("receive", node)
    assert program.wait(20) == 1
    assert f"node '{node}' offers no format vemo can publish" in program.output(), program.output()


def test_no_pipewire_names_the_socket_and_exits_2(mirror, env, tmp_path):
    program = mirror("publish", environment={**env, "XDG_RUNTIME_DIR": str(tmp_path)})
    assert program.wait(20) == 2
    assert f"PipeWire is not running at {tmp_path}/pipewire-0 (no such socket)" in program.output()


def test_follow_waits_for_pipewire_and_reconnects_after_it_dies(fresh_pipewire, sender, mirror, tmp_path):
    env = {**fresh_pipewire.env, "SPOUT_NAMESPACE": os.environ["SPOUT_NAMESPACE"]}
    name, _ = sender("12x6", environment=env)
    following = mirror("publish", "--follow", environment=env)
    time.sleep(0.5)
    assert following.running() and "waiting for PipeWire at" in following.output(), following.output()
    fresh_pipewire.start()
    node = vemo_node_name(name)
    for round_number in range(2):
        wait_until(lambda: node in fresh_pipewire.nodes(), timeout=15, what=f"{node}, round {round_number}")
        capture = Capture(env, node, tmp_path / f"round{round_number}")
        wait_until(lambda c=capture: len(c.files()) >= 5, timeout=20, what="frames")
        capture.stop()
        for image in capture.frames([(12, 6)]):
            frames.check(image)
        if round_number == 0:
            plain = mirror("publish", environment=env)
            wait_until(lambda p=plain: "connected" in p.output(), what="the plain mirror connected")
            fresh_pipewire.kill()
            assert plain.wait(10) == 2 and "went away" in plain.output(), plain.output()
            fresh_pipewire.start()
    assert following.running(), following.output()
    following.signal(signal.SIGINT)
    assert following.wait(10) == 0
