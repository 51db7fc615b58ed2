"""Streams between processes as they change: size changes, senders that come
late, stop, die or come back, and many senders and receivers at once."""
from __future__ import annotations

import json

import _vemo_core
import pytest
from e2e_frames import FORMATS, as_array, check_frame
from e2e_receiving import CheckingReceiver, wait_until

RGBA8 = FORMATS["rgba8"]


def receive_until_size(wrapper, texture_id, size, timeout=10.0):
    """Receives until the library reports `size`; refusals while the sender
    is away are expected on the way."""
    def reported():
        try:
            return wrapper.receive_texture(texture_id) == size
        except RuntimeError:
            return False
    wait_until(reported, timeout, what=f"receive reporting {size}")


def test_size_change_mid_stream_is_reported_and_nothing_copied_until_reallocated(gl_context, peers, sender_name):
    sender = peers.sender(sender_name, "rgba8", 64, 48, seed=1)
    receiver = CheckingReceiver(gl_context, RGBA8, sender_name, seed=1, size=(64, 48))
    assert sender.send() == 1
    assert receiver.wait_for_frame(1) == 1

    # A Python sender's size is fixed, so a new size is a new sender object
    # under the same name.
    sender.command("resize 33 17", "resized")
    assert sender.send() == 2
    old_texture = receiver.texture
    receive_until_size(receiver.wrapper, old_texture.glo, (33, 17))
    for _ in range(2):  # asking again without reallocating changes nothing
        assert receiver.wrapper.is_updated()
        assert receiver.wrapper.receive_texture(old_texture.glo) == (33, 17)
        assert old_texture.size == (64, 48)
        assert check_frame(RGBA8, as_array(RGBA8, old_texture.read(), 64, 48), seed=1) == 1

    # The caller reallocates at the reported size; the next receive fills it.
    assert receiver.poll() is None
    assert receiver.texture.size == (33, 17)
    assert receiver.wait_for_frame(2) == 2
    assert not receiver.wrapper.is_updated()
    receiver.release()


@pytest.mark.parametrize("follow", ["by name", "active sender"])
def test_receiver_started_before_its_sender(gl_context, peers, sender_name, follow):
    receiver = CheckingReceiver(gl_context, RGBA8, sender_name if follow == "by name" else "", seed=4)
    with pytest.raises(RuntimeError, match="ReceiveTexture failed"):
        receiver.wrapper.receive_texture(receiver.texture.glo)
    assert sender_name not in receiver.wrapper.get_sender_list()
    assert not receiver.wrapper.query_sender_info()

    sender = peers.sender(sender_name, "rgba8", 40, 30, seed=4)
    assert sender.send() == 1
    assert receiver.wait_for_frame(1) == 1
    assert receiver.wrapper.get_active_sender() == sender_name
    assert sender.send(2) == 3
    assert receiver.wait_for_frame(3) == 3
    receiver.release()


def test_receiver_without_a_name_follows_the_newest_live_sender(gl_context, peers, sender_name):
    older_name, newer_name = f"{sender_name}-older", f"{sender_name}-newer"
    older = peers.sender(older_name, "rgba8", 40, 30, seed=1)
    assert older.send() == 1
    receiver = CheckingReceiver(gl_context, RGBA8, "", seed={older_name: 1, newer_name: 2})
    assert receiver.wait_for_frame(1, sender=older_name) == 1

    newer = peers.sender(newer_name, "rgba8", 50, 20, seed=2)
    assert newer.send(2) == 2
    assert receiver.wait_for_frame(2, sender=newer_name) == 2
    assert receiver.texture.size == (50, 20)

    newer.kill()
    assert older.send() == 2
    assert receiver.wait_for_frame(2, sender=older_name) == 2
    assert receiver.texture.size == (40, 30)
    receiver.release()


@pytest.mark.parametrize("name", [
    "with/slashes/../and dots",
    "spaces, ünïcödé and ✓",
    "%s%n%x",
    "n" * 255,  # the longest name there is, in bytes
], ids=["slashes", "unicode", "format-directives", "255-bytes"])
def test_names_that_are_unusual_in_file_names_reach_the_receiver(gl_context, peers, name):
    sender = peers.sender(name, "rgba8", 9, 4, seed=11)
    assert sender.send() == 1
    receiver = CheckingReceiver(gl_context, RGBA8, name, seed=11)
    assert receiver.wait_for_frame(1) == 1
    assert name in receiver.wrapper.get_sender_list()
    assert receiver.wrapper.get_active_sender() == name
    receiver.release()


def test_receiver_joining_a_sender_that_stopped_sending_gets_its_last_frame(gl_context, peers, sender_name):
    sender = peers.sender(sender_name, "rgba32f", 50, 20, seed=6)
    assert sender.send(3) == 3
    receiver = CheckingReceiver(gl_context, FORMATS["rgba32f"], sender_name, seed=6)
    # The sender's size is known from the registry before any frame is taken.
    assert receiver.wrapper.query_sender_info()
    assert (receiver.wrapper.get_width(), receiver.wrapper.get_height()) == (50, 20)
    assert receiver.wait_for_frame(1) == 3
    receiver.release()


def test_refused_send_leaves_the_published_frame_intact(gl_context, peers, sender_name):
    sender = peers.sender(sender_name, "rgba16f", 30, 20, seed=9)
    receiver = CheckingReceiver(gl_context, FORMATS["rgba16f"], sender_name, seed=9)
    assert sender.send(2) == 2
    assert receiver.wait_for_frame(1) == 2
    assert not receiver.wrapper.is_updated()

    assert sender.command("wrong-size", "") == "refused SendTexture failed"
    assert not receiver.wrapper.is_updated()  # nothing new was published
    assert receiver.poll() == 2

    assert sender.send() == 3
    assert receiver.wrapper.is_updated()
    assert receiver.poll() == 3
    assert not receiver.wrapper.is_updated()
    receiver.release()


@pytest.mark.parametrize("ending", ["released", "killed"])
def test_sender_gone_mid_stream_is_noticed_and_found_again_when_it_comes_back(
        gl_context, peers, sender_name, ending):
    # Large frames back to back: the kill most likely lands in a frame write.
    sender = peers.sender(sender_name, "rgba8", 960, 540, seed=7)
    sender.command("stream 0", "streaming")
    receiver = CheckingReceiver(gl_context, RGBA8, sender_name, seed=7)
    first = receiver.wait_for_frame(1)
    receiver.wait_for_frame(first + 3)
    assert sender_name in receiver.wrapper.get_sender_list()

    if ending == "released":
        sender.command("stop", "streamed")
        sender.command("release", "released")  # the process lives on
    else:
        sender.kill()  # SIGKILL mid-stream, and reaped: its pid no longer exists
    with pytest.raises(RuntimeError, match="ReceiveTexture failed"):
        receiver.wrapper.receive_texture(receiver.texture.glo)
    assert sender_name not in receiver.wrapper.get_sender_list()
    assert sender_name not in _vemo_core.ReceiverWrapper().get_sender_list()

    # Same name, new process, another picture: the receiver, still following
    # the name, picks the new sender up.
    comeback = peers.sender(sender_name, "rgba8", 960, 540, seed=8)
    assert comeback.send(2) == 2
    receiver.seed = 8
    assert receiver.wait_for_frame(2) == 2
    receiver.release()


def test_receiver_killed_mid_stream_disturbs_neither_sender_nor_other_receivers(gl_context, peers, sender_name):
    sender = peers.sender(sender_name, "rgba8", 640, 360, seed=12)
    assert sender.send() == 1
    doomed = peers.receiver(sender_name, "rgba8", 12, until_frame=60000, timeout=60)
    doomed.expect("ready", timeout=60)
    sender.command("stream 0", "streaming")
    receiver = CheckingReceiver(gl_context, RGBA8, sender_name, seed=12)
    before = receiver.wait_for_frame(2)
    doomed.kill()  # most likely in the middle of a read

    after = receiver.wait_for_frame(before + 5)
    last = int(sender.command("stop", "streamed"))
    assert last >= after
    assert sender.send() == last + 1
    assert receiver.wait_for_frame(last + 1) == last + 1
    receiver.release()


def test_several_senders_and_receivers_at_once_see_only_whole_frames_of_their_sender(peers, sender_name):
    # (name, format, width, height, seed, stream interval in ms, frame the
    # receivers wait for), registered in this order. The first streams large
    # frames back to back so that sending and receiving overlap all the time.
    a, b, c = senders = [
        (f"{sender_name}-a", "rgba8", 1280, 720, 1, 0, 400),
        (f"{sender_name}-b", "rgba32f", 37, 23, 2, 10, 150),
        (f"{sender_name}-c", "rgba16f", 128, 72, 3, 10, 150),
    ]
    streams = []
    for name, fmt, width, height, seed, _, _ in senders:
        peer = peers.sender(name, fmt, width, height, seed)
        assert peer.send() == 1  # registered before the next one starts
        streams.append(peer)

    plan = [a, a, b, c, ("",) + c[1:]]  # the last follows the active sender: c
    receivers = [peers.receiver(name, fmt, seed, until, timeout=90)
                 for name, fmt, _, _, seed, _, until in plan]
    for receiver in receivers:  # all of them up before the streams start
        receiver.expect("ready", timeout=60)
    for peer, (*_, interval, _) in zip(streams, senders):
        peer.command(f"stream {interval}", "streaming")
    results = [json.loads(receiver.expect("result", timeout=120)) for receiver in receivers]
    for peer in streams:
        peer.command("stop", "streamed")

    for (name, *_), result in zip(plan, results):
        assert "error" not in result, f"receiver of {name or 'the active sender'}: {result['error']}"
        frames = result["frames"]
        assert frames == sorted(frames), f"frames went backwards: {frames}"
        assert len(set(frames)) >= 10, f"too few distinct frames to mean anything: {frames}"
    assert results[-1]["active_sender"] == c[0]
    for peer in streams:
        assert peer.close() == 0, peer.stderr()
