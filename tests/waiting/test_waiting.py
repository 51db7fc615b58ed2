"""Waiting for frames from Python, across real processes: receive(timeout=...)
wakes on a publish, gives up on timeout, on the sender's end and on cancel,
lets other threads run and Ctrl-C through; frame sync delivers every frame of
a sender to a slow receiver; TextureReceiver waits the same way for OpenGL
programs."""
from __future__ import annotations

import math
import signal
import threading
import time

import numpy as np
import pytest
import vemo

LONG = 30.0  # a timeout that a wait returning for the right reason never reaches


def later(action, delay: float = 0.1) -> threading.Thread:
    """Runs `action` on another thread once the wait has had time to block."""
    def run() -> None:
        time.sleep(delay)
        action()
    thread = threading.Thread(target=run)
    thread.start()
    return thread


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


def connected_receiver(start_peer, sender_name, **options):
    peer = start_peer("send", sender_name)
    assert peer.command("send 1") == "ok"
    receiver = vemo.ImageReceiver(sender_name, **options)
    first = receiver.receive(timeout=LONG)
    assert first is not None and receiver.frame_number == 1
    return peer, receiver


def test_receive_waits_for_the_next_frame(start_peer, sender_name):
    peer, receiver = connected_receiver(start_peer, sender_name)
    assert receiver.receive() is None, "timeout 0: no waiting, as before"
    thread = later(lambda: peer.command("send 2"))
    image, took = timed(lambda: receiver.receive(timeout=LONG))
    thread.join()
    assert image is not None and receiver.frame_number == 2
    assert (image == 2).all()
    assert 0.09 <= took < 10


@pytest.mark.parametrize("ending", ["timeout", "withdrawal", "SIGKILL", "cancel"])
def test_receive_gives_up_for_the_reason_that_happened(start_peer, sender_name, ending):
    peer, receiver = connected_receiver(start_peer, sender_name)
    timeout = 0.3 if ending == "timeout" else LONG
    actions = {"timeout": lambda: None, "withdrawal": lambda: peer.command("close"),
               "SIGKILL": peer.process.kill, "cancel": receiver.cancel}
    thread = later(actions[ending])
    image, took = timed(lambda: receiver.receive(timeout=timeout))
    thread.join()
    assert image is None
    assert took >= (0.3 if ending == "timeout" else 0.09)
    assert took < 10


def test_a_wait_leaves_other_threads_running(start_peer, sender_name):
    _, receiver = connected_receiver(start_peer, sender_name)
    counted = 0
    stop = threading.Event()

    def count() -> None:
        nonlocal counted
        while not stop.is_set():
            counted += 1

    counter = threading.Thread(target=count)
    counter.start()
    before = counted
    receiver.receive(timeout=0.5)
    during = counted - before
    stop.set()
    counter.join()
    assert during > 1000, "the GIL was held while waiting"


def test_ctrl_c_interrupts_a_wait_without_end(start_peer, sender_name):
    waiter = start_peer("receive", sender_name)
    assert waiter.read_line() == "waiting"
    time.sleep(0.2)
    waiter.process.send_signal(signal.SIGINT)
    assert waiter.read_line() == "interrupted"
    assert waiter.process.wait(timeout=10) == 0


def test_frame_sync_gives_a_slow_receiver_every_frame_without_a_gap(start_peer, sender_name):
    last = 30
    peer, receiver = connected_receiver(start_peer, sender_name, frame_sync=True)
    assert receiver.frame_sync
    streaming = later(lambda: peer.command(f"stream {last} {LONG} 1"), delay=0)
    numbers = [1]
    while receiver.frame_number < last:
        time.sleep(0.005)  # slower than the sender
        image = receiver.receive(timeout=LONG)
        assert image is not None
        assert (image == receiver.frame_number % 256).all()
        numbers.append(receiver.frame_number)
    streaming.join()
    assert numbers == list(range(1, last + 1))


def test_a_sender_waits_for_its_sync_receivers_within_its_bound(sender_name):
    image = np.zeros((4, 4, 4), np.uint8)
    with vemo.ImageSender(sender_name) as sender, vemo.ImageReceiver(sender_name, frame_sync=True) as receiver:
        sender.send(image)
        assert receiver.receive() is not None
        assert sender.frame_sync_receivers == 1
        _, took = timed(lambda: sender.send(image, sync_timeout=LONG))
        assert took < 10, "frame 1 was received: no wait"
        _, took = timed(lambda: sender.send(image, sync_timeout=0.2))
        assert took >= 0.2, "frame 2 was not"
        with sender.frame(4, 4, sync_timeout=0.2) as slot:
            slot[...] = 1
            start = time.monotonic()
        assert time.monotonic() - start >= 0.2, "a frame() block waits on leaving"
        receiver.close()
        assert sender.frame_sync_receivers == 0


def test_a_receiver_beyond_the_senders_sync_set_is_told_so(sender_name):
    image = np.zeros((2, 2, 4), np.uint8)
    with vemo.ImageSender(sender_name) as sender:
        sender.send(image)
        receivers = [vemo.ImageReceiver(sender_name, frame_sync=True) for _ in range(33)]
        try:
            assert not receivers[0].in_frame_sync, "not connected yet"
            for receiver in receivers:
                assert receiver.receive() is not None
            assert [r.in_frame_sync for r in receivers] == [True] * 32 + [False]
            assert sender.frame_sync_receivers == 32
            receivers[0].close()
            sender.send(image, sync_timeout=0)
            assert receivers[-1].receive() is not None
            assert receivers[-1].in_frame_sync, "took the place that came free"
        finally:
            for receiver in receivers:
                receiver.close()


@pytest.mark.parametrize("call, error", [
    (lambda r, s: r.receive(timeout=-1), ValueError),
    (lambda r, s: r.receive(timeout=float("nan")), ValueError),
    (lambda r, s: r.receive(timeout="1"), TypeError),
    (lambda r, s: r.receive(timeout=True), TypeError),
    (lambda r, s: s.send(np.zeros((2, 2, 4), np.uint8), sync_timeout=-0.5), ValueError),
    (lambda r, s: s.send(np.zeros((2, 2, 4), np.uint8), sync_timeout=None), TypeError),
    (lambda r, s: s.frame(2, 2, sync_timeout="x"), TypeError),
    # The frame-sync wait is bounded on purpose: no infinite bound.
    (lambda r, s: s.send(np.zeros((2, 2, 4), np.uint8), sync_timeout=float("inf")), ValueError),
    (lambda r, s: s.frame(2, 2, sync_timeout=float("inf")), ValueError),
    (lambda r, s: vemo.ImageReceiver("x", frame_sync=1), TypeError),
    (lambda r, s: vemo.TextureReceiver("x").wait(timeout=-1), ValueError),
    (lambda r, s: vemo.TextureReceiver("x").receive_texture(0), ValueError),
])
def test_arguments_that_are_not_times_are_refused(sender_name, call, error):
    with vemo.ImageSender(sender_name) as sender, vemo.ImageReceiver(sender_name) as receiver:
        with pytest.raises(error):
            call(receiver, sender)


def test_longest_bounds_and_infinite_waits(sender_name):
    """A frame-sync bound beyond the library's 32-bit milliseconds is the
    longest it takes; an infinite receive timeout waits without end, as
    None does (cancel() ends it)."""
    with vemo.ImageSender(sender_name) as sender, vemo.ImageReceiver(sender_name) as receiver:
        with pytest.raises(ValueError, match=r"sync_timeout must be finite.*at most 4294967.295 seconds"):
            sender.send(np.zeros((2, 2, 4), np.uint8), sync_timeout=math.inf)
        sender.send(np.zeros((2, 2, 4), np.uint8), sync_timeout=1e300)
        with sender.frame(2, 2, sync_timeout=1e12) as slot:
            slot[...] = 1
        assert receiver.receive(timeout=math.inf) is not None
        canceller = later(receiver.cancel)
        assert receiver.receive(timeout=math.inf) is None
        canceller.join()


def test_texture_receiver_waits_and_receives_into_a_texture(start_peer, sender_name):
    moderngl = pytest.importorskip("moderngl")
    context = moderngl.create_standalone_context(backend="egl")
    try:
        peer = start_peer("send", sender_name)
        receiver = vemo.TextureReceiver(sender_name, frame_sync=True)
        texture = context.texture((8, 8), 4)
        assert peer.command("send 7") == "ok"
        assert receiver.wait(timeout=LONG)
        assert receiver.receive_texture(texture.glo) == (8, 8)
        assert receiver.sender_name == sender_name
        assert (np.frombuffer(texture.read(), np.uint8) == 7).all()
        assert not receiver.is_updated()
        assert receiver.wait(timeout=0.1) is False
        thread = later(lambda: peer.command("send 8"))
        woke, took = timed(lambda: receiver.wait(timeout=LONG))
        thread.join()
        assert woke and took < 10
        receiver.cancel()
        assert receiver.wait(timeout=LONG) is False, "a cancel before the wait is kept for it"
        receiver.close()
        with pytest.raises(ValueError):
            receiver.wait(0)
    finally:
        context.release()
