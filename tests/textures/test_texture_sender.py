"""vemo.TextureSender: textures of the caller's context reach receivers
exactly, a refused send says why (the library's reason: which process holds
the name, the wrong size, no context), frame sync is bounded, and a with
block withdraws the sender."""
from __future__ import annotations

import subprocess
import sys
import time

import numpy as np
import pytest
import vemo

LONG = 30.0


def pattern(width: int, height: int) -> np.ndarray:
    """Every pixel different, so that a flip or a shift shows."""
    y, x = np.mgrid[0:height, 0:width]
    return np.stack([x % 256, y % 256, (x + 3 * y) % 256, np.full_like(x, 200)], axis=-1).astype(np.uint8)


def texture_of(context, image: np.ndarray):
    """A texture holding `image` (top row first) as OpenGL keeps it, bottom row first."""
    height, width = image.shape[:2]
    return context.texture((width, height), 4, np.ascontiguousarray(image[::-1]).tobytes())


def test_a_texture_reaches_image_and_texture_receivers_exactly(gl_context, sender_name):
    image = pattern(37, 21)
    texture = texture_of(gl_context, image)
    with vemo.TextureSender(sender_name) as sender, vemo.ImageReceiver(sender_name) as receiver:
        sender.send_texture(texture.glo, *texture.size)
        received = receiver.receive(timeout=LONG)
        assert received is not None and np.array_equal(received, image)
        assert (receiver.width, receiver.height, receiver.format) == (37, 21, "rgba8")

        sender.send_texture(texture.glo, *texture.size, invert=True)
        assert np.array_equal(receiver.receive(timeout=LONG), image[::-1])

        into = gl_context.texture(texture.size, 4)
        texture_receiver = vemo.TextureReceiver(sender_name)
        assert texture_receiver.receive_texture(into.glo) == (37, 21)
        assert into.read() == texture_of(gl_context, image[::-1]).read()
        texture_receiver.close()

        # A new size republishes the sender; receivers follow.
        small = texture_of(gl_context, pattern(5, 3))
        sender.send_texture(small.glo, 5, 3)
        assert np.array_equal(receiver.receive(timeout=LONG), pattern(5, 3))


def test_a_name_held_by_another_process_is_refused_naming_it(gl_context, sender_name, name_holder):
    texture = texture_of(gl_context, pattern(4, 4))
    with vemo.TextureSender(sender_name) as sender:
        with pytest.raises(RuntimeError, match=rf"used by a live sender \(pid {name_holder.pid}\)"):
            sender.send_texture(texture.glo, 4, 4)


def test_a_texture_of_another_size_is_refused_and_the_frame_kept(gl_context, sender_name):
    texture = texture_of(gl_context, pattern(8, 8))
    with vemo.TextureSender(sender_name) as sender, vemo.ImageReceiver(sender_name) as receiver:
        sender.send_texture(texture.glo, 8, 8)
        assert receiver.receive(timeout=LONG) is not None
        with pytest.raises(RuntimeError, match="does not have the given size"):
            sender.send_texture(texture.glo, 4, 8)
        with pytest.raises(RuntimeError, match="GL_TEXTURE_2D"):
            sender.send_texture(texture.glo + 1000, 8, 8)
        assert receiver.receive() is None, "nothing new was published"


def test_without_a_current_context_the_send_says_so(sender_name):
    program = ("import vemo\n"
               f"sender = vemo.TextureSender({sender_name!r})\n"
               "try:\n    sender.send_texture(1, 4, 4)\n"
               "except RuntimeError as error:\n    print(error)\n")
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=LONG)
    assert result.returncode == 0, result.stderr
    assert "OpenGL context" in result.stdout and sender_name in result.stdout


def test_frame_sync_holds_a_send_no_longer_than_its_bound(gl_context, sender_name):
    texture = texture_of(gl_context, pattern(4, 4))
    with vemo.TextureSender(sender_name) as sender, vemo.ImageReceiver(sender_name, frame_sync=True) as receiver:
        sender.send_texture(texture.glo, 4, 4)
        assert receiver.receive(timeout=LONG) is not None
        assert sender.frame_sync_receivers == 1
        start = time.monotonic()
        sender.send_texture(texture.glo, 4, 4, sync_timeout=LONG)
        assert time.monotonic() - start < 10, "frame 1 was received: no wait"
        start = time.monotonic()
        sender.send_texture(texture.glo, 4, 4, sync_timeout=0.2)
        assert time.monotonic() - start >= 0.2, "frame 2 was not: the send waited its bound"


def test_closing_withdraws_the_name(gl_context, sender_name):
    texture = texture_of(gl_context, pattern(4, 4))
    with vemo.TextureSender(sender_name) as sender:
        sender.send_texture(texture.glo, 4, 4)
    assert sender.closed and repr(sender) == f"TextureSender({sender_name!r}, closed)"
    with pytest.raises(ValueError, match="closed"):
        sender.send_texture(texture.glo, 4, 4)
    sender.close()  # again: nothing happens
    with vemo.TextureSender(sender_name) as successor:
        successor.send_texture(texture.glo, 4, 4)  # the name is free again


@pytest.mark.parametrize("call, error", [
    (lambda: vemo.TextureSender(""), ValueError),
    (lambda: vemo.TextureSender("a\0b"), ValueError),
    (lambda: vemo.TextureSender("x" * 256), ValueError),
    (lambda: vemo.TextureSender(b"bytes"), TypeError),
    (lambda: vemo.TextureSender("x").send_texture(0, 4, 4), ValueError),
    (lambda: vemo.TextureSender("x").send_texture(True, 4, 4), ValueError),
    (lambda: vemo.TextureSender("x").send_texture(1, 0, 4), ValueError),
    (lambda: vemo.TextureSender("x").send_texture(1, 4, 16385), ValueError),
    (lambda: vemo.TextureSender("x").send_texture(1, 4.0, 4), TypeError),
    (lambda: vemo.TextureSender("x").send_texture(1, 4, 4, invert=1), TypeError),
    (lambda: vemo.TextureSender("x").send_texture(1, 4, 4, sync_timeout=-1), ValueError),
])
def test_bad_arguments_are_refused_by_name(call, error):
    with pytest.raises(error):
        call()
