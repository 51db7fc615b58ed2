"""What ImageSender and ImageReceiver accept and refuse, in one process:
every refusal names what is wrong and publishes nothing, and nothing
published before is lost."""
from __future__ import annotations

import gc
import re
import subprocess
import sys

import numpy as np
import pytest
import vemo
from image_frames import receive_new

GOOD = np.arange(6 * 5 * 4, dtype=np.uint8).reshape(6, 5, 4)


@pytest.fixture
def pair(sender_name):
    """A sender that has published GOOD, and a receiver that has received it."""
    sender = vemo.ImageSender(sender_name)
    sender.send(GOOD)
    receiver = vemo.ImageReceiver(sender_name)
    assert np.array_equal(receive_new(receiver), GOOD)
    yield sender, receiver
    sender.close()
    receiver.close()


def _huge(width, height):
    # As large as asked without the memory: every pixel is the same byte.
    return np.lib.stride_tricks.as_strided(np.zeros(4, np.uint8), (height, width, 4), (0, 0, 1))


@pytest.mark.parametrize("image, keywords, error, message", [
    (np.zeros(20, np.uint8), {}, ValueError, r"shape \(height, width\) or \(height, width, channels\), not \(20,\)"),
    (np.zeros((2, 3, 4, 1), np.uint8), {}, ValueError, r"not \(2, 3, 4, 1\)"),
    (np.zeros((0, 5, 4), np.uint8), {}, ValueError, r"empty: shape \(0, 5, 4\)"),
    (np.zeros((5, 0), np.uint8), {}, ValueError, r"empty: shape \(5, 0\)"),
    (_huge(16385, 2), {}, ValueError, r"width 16385 is too large: at most 16384"),
    (_huge(2, 20000), {}, ValueError, r"height 20000 is too large"),
    (np.zeros((6, 5, 4), np.int16), {}, ValueError, r"dtype int16 is not supported: use uint8, float16 or float32"),
    (np.zeros((6, 5, 4), np.float64), {}, ValueError, r"dtype float64"),
    (np.zeros((6, 5, 4), ">f4"), {}, ValueError, r"dtype >f4"),
    (np.zeros((6, 5, 2), np.uint8), {}, ValueError, r"uint8 image must have 1, 3 or 4 channels, not 2"),
    (np.zeros((6, 5, 3), np.float32), {}, ValueError, r"float32 image must have 4 channels \(RGBA\), not 3"),
    (np.zeros((6, 5), np.float16), {}, ValueError, r"float16 image must have 4 channels"),
    (GOOD, {"channel_order": "rgba"}, ValueError, r"channel_order must be 'rgb' or 'bgr', not 'rgba'"),
    (object(), {}, TypeError, r"image must be a numpy array or support the buffer protocol, not object"),
    (b"\x00" * 120, {}, ValueError, r"not \(120,\)"),
    # Untouched zero pages: the library refuses the size before reading any.
    (np.zeros((16384, 16384, 4), np.float32), {}, ValueError,
     r"a 16384x16384 frame of 16 bytes a pixel takes 4 GiB, more than the 2 GiB a frame may take"),
])
def test_bad_images_are_refused_by_name_and_publish_nothing(pair, image, keywords, error, message):
    sender, receiver = pair
    with pytest.raises(error, match=message):
        sender.send(image, **keywords)
    assert receiver.receive() is None
    # The sender still works, and its last frame is intact.
    sender.send(GOOD[::-1])
    assert np.array_equal(receive_new(receiver), GOOD[::-1])


def test_any_buffer_protocol_object_sends(pair):
    sender, receiver = pair
    data = bytearray(range(48))
    sender.send(memoryview(data).cast("B", (4, 4, 3)))
    want = np.concatenate([np.frombuffer(bytes(data), np.uint8).reshape(4, 4, 3),
                           np.full((4, 4, 1), 255, np.uint8)], axis=2)
    assert np.array_equal(receive_new(receiver), want)


def test_one_row_broadcast_and_one_pixel_images_send(pair):
    sender, receiver = pair
    row = np.broadcast_to(GOOD[:1], (1, 5, 4))  # numpy may give a lone row any stride, even 0
    row = np.lib.stride_tricks.as_strided(row, strides=(0, *row.strides[1:]))
    sender.send(row)
    assert np.array_equal(receive_new(receiver), GOOD[:1])
    sender.send(np.full((1, 1), 9, np.uint8))
    assert receive_new(receiver).tolist() == [[[9, 9, 9, 255]]]


def test_a_closed_sender_refuses_and_is_withdrawn(sender_name):
    receiver = vemo.ImageReceiver(sender_name)
    with vemo.ImageSender(sender_name) as sender:
        sender.send(GOOD)
        assert receive_new(receiver) is not None
    assert sender.closed
    with pytest.raises(ValueError, match=re.escape(f"the sender {sender_name!r} is closed")):
        sender.send(GOOD)
    with pytest.raises(ValueError, match="closed"):
        with sender.frame(5, 6):
            pass
    sender.close()  # again: nothing happens
    assert receiver.receive() is None
    # The name is free again: another sender may take it.
    with vemo.ImageSender(sender_name) as again:
        again.send(GOOD)
        assert receive_new(receiver) is not None


def test_garbage_collection_withdraws_the_sender(sender_name):
    sender = vemo.ImageSender(sender_name)
    sender.send(GOOD)
    del sender
    gc.collect()
    with vemo.ImageSender(sender_name) as successor:  # refused while the first one lived
        successor.send(GOOD)


def test_a_name_another_live_sender_has_is_refused(pair, sender_name):
    _, receiver = pair
    with vemo.ImageSender(sender_name) as impostor:
        with pytest.raises(RuntimeError, match=re.escape(sender_name)) as refused:
            impostor.send(GOOD[::-1])
    # The library's reason, naming the process that holds the name.
    assert re.search(r"is used by a live sender \(pid \d+\)", str(refused.value)), refused.value
    assert receiver.receive() is None


@pytest.mark.parametrize("name, error, message", [
    ("", ValueError, "must not be empty"),
    ("a" * 256, ValueError, "256 bytes long in UTF-8: at most 255"),
    ("\u00e4" * 128, ValueError, "256 bytes long in UTF-8"),  # bytes count, not characters
    ("a\udcffb", ValueError, "not valid UTF-8"),  # a byte of a command line that is not UTF-8
    ("a\0b", ValueError, "NUL"),
    (b"bytes", TypeError, "must be a str"),
])
def test_bad_sender_names(name, error, message):
    with pytest.raises(error, match=message):
        vemo.ImageSender(name)


@pytest.mark.parametrize("arguments, error, message", [
    ((5, 6, np.uint8, 3), ValueError, r"4 channels \(RGBA\), not 3"),
    ((5, 6, np.int32), ValueError, r"dtype int32"),
    ((0, 6), ValueError, r"width must be at least 1, not 0"),
    ((5, 16385), ValueError, r"height 16385 is too large"),
    ((5.0, 6), TypeError, r"width must be an integer"),
    # Each side is fine; the frame's size is not.
    ((16384, 16384, np.float32), ValueError,
     r"a 16384x16384 frame of 16 bytes a pixel takes 4 GiB, more than the 2 GiB"),
])
def test_bad_frame_arguments(pair, arguments, error, message):
    sender, receiver = pair
    with pytest.raises(error, match=message):
        with sender.frame(*arguments):
            pass
    assert receiver.receive() is None


def test_frame_slot_is_top_row_first_and_closes_with_the_block(pair):
    sender, receiver = pair
    with sender.frame(5, 6) as slot:
        assert slot.shape == (6, 5, 4) and slot.dtype == np.uint8 and slot.flags.writeable
        slot[...] = GOOD[::-1]
        with pytest.raises(RuntimeError, match="cannot nest"):
            with sender.frame(5, 6):
                pass
        with pytest.raises(RuntimeError, match="inside this sender's frame"):
            sender.send(GOOD)
        with pytest.raises(RuntimeError, match="inside this sender's frame"):
            sender.close()
        assert receiver.receive() is None  # not published before the block ends
    assert not slot.flags.writeable
    assert np.array_equal(receive_new(receiver), GOOD[::-1])


def test_a_frame_block_keeps_its_sender_open(sender_name):
    # Nothing else names the sender: the block alone keeps it from being
    # collected (and closed) before the block is entered or while it runs.
    with vemo.ImageSender(sender_name).frame(5, 6) as slot:
        gc.collect()
        slot[...] = GOOD


# Arrays kept past their block, in a process of their own since the fault
# they guard against is a crash: one lent from the buffer a new size starts
# in, a view of one lent from the shared slot itself, each read after the
# sender has moved to another size and after it closed.
KEPT_ARRAYS = """
import sys
import vemo
sender = vemo.ImageSender(sys.argv[1])
with sender.frame(64, 48) as first:
    first[...] = 1
with sender.frame(64, 48) as slot:
    slot[...] = 2
    view = slot[::2, ::3]
with sender.frame(640, 480) as larger:
    larger[...] = 3
assert (first == 1).all() and (view == 2).all() and (larger == 3).all()
sender.close()
del sender
assert (first == 1).all() and (view == 2).all() and (larger == 3).all()
print("read")
"""


def test_arrays_kept_after_their_block_stay_readable(sender_name):
    done = subprocess.run([sys.executable, "-c", KEPT_ARRAYS, sender_name], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "read", (done.returncode, done.stderr[-2000:])


def test_a_block_dropped_without_leaving_gives_its_slot_back(pair):
    sender, receiver = pair
    block = sender.frame(5, 6)
    slot = block.__enter__()
    del block
    assert not slot.flags.writeable
    assert receiver.receive() is None  # nothing published
    sender.send(GOOD[::-1])  # the sender is no longer inside a block
    assert np.array_equal(receive_new(receiver), GOOD[::-1])


def test_receive_refuses_an_out_that_does_not_fit_and_writes_nothing(pair):
    sender, receiver = pair
    sender.send(GOOD[::-1])
    read_only = np.zeros((6, 5, 4), np.uint8)
    read_only.flags.writeable = False
    cases = [
        (np.zeros((6, 4, 4), np.uint8), r"out has shape \(6, 4, 4\) but the frame is 5x6"),
        (np.zeros((5, 6, 4), np.uint8), r"frame is 5x6: out must have shape \(6, 5, 4\)"),
        (np.zeros((6, 5), np.uint8), r"out must have shape \(height, width, 3 or 4\), not \(6, 5\)"),
        (np.zeros((6, 5, 1), np.uint8), r"3 or 4"),
        (np.zeros((6, 5, 4), np.float32), r"out has dtype float32 but the frame is rgba8"),
        (np.zeros((6, 5, 3), np.float16), r"float16 out must have 4 channels"),
        (np.zeros((6, 5, 4), np.int32), r"out has dtype int32"),
        (read_only, r"out is read-only"),
    ]
    for out, message in cases:
        before = out.copy()
        with pytest.raises(ValueError, match=message):
            receiver.receive(out=out)
        assert np.array_equal(out, before)
    with pytest.raises(TypeError, match="out must be a numpy array or a writable buffer"):
        receiver.receive(out=12)
    with pytest.raises(ValueError, match="channel_order"):
        receiver.receive(channel_order="RGB")
    # The frame is still new after all that.
    assert np.array_equal(receiver.receive(), GOOD[::-1])


def test_receiving_without_a_sender_and_after_close(sender_name):
    receiver = vemo.ImageReceiver(sender_name)
    assert receiver.receive() is None
    assert (receiver.width, receiver.height, receiver.frame_number, receiver.format) == (0, 0, 0, "")
    receiver.close()
    with pytest.raises(ValueError, match="closed"):
        receiver.receive()
