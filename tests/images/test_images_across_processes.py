"""Memory frames between real processes, every pixel compared: numpy to
numpy in every format and memory layout, numpy to a texture receiver, a
texture sender to numpy, size changes and the frame() block."""
from __future__ import annotations

import sys
from pathlib import Path

import _vemo_core
import numpy as np
import pytest
import vemo
from e2e_frames import FORMATS, pattern
from image_frames import KINDS, VIEWS, dtype_of, expected, image, receive_new, same_bits

TEXTURE_PEER = Path(__file__).resolve().parents[1] / "e2e" / "e2e_peer.py"
W, H = 67, 45  # odd sizes: no row is a multiple of any alignment


@pytest.mark.parametrize("kind", KINDS)
def test_every_format_arrives_exactly_from_either_row_order(image_sender, sender_name, kind):
    receiver = vemo.ImageReceiver(sender_name)
    for seed, how in enumerate(("contiguous", "bottom-first"), start=1):
        assert image_sender.command(f"send {kind} {W} {H} {seed} {how}", "sent") == ""
        got = receive_new(receiver)
        assert same_bits(got, expected(kind, W, H, seed)), how
        assert (receiver.width, receiver.height) == (W, H)
        assert receiver.format == {"uint8": "rgba8", "float16": "rgba16f", "float32": "rgba32f"}[kind.split("-")[0]]
    assert receiver.receive() is None  # nothing new since


@pytest.mark.parametrize("how", VIEWS)
@pytest.mark.parametrize("kind", ["uint8-bgr", "uint8-grey", "float32-rgba"])
def test_any_memory_layout_of_the_sent_image_arrives_the_same(image_sender, sender_name, kind, how):
    receiver = vemo.ImageReceiver(sender_name)
    image_sender.command(f"send {kind} {W} {H} 7 {how}", "sent")
    assert same_bits(receive_new(receiver), expected(kind, W, H, 7))


def _outs(dtype):
    """Receiving buffers of every memory layout, named: None asks for a new array."""
    plain = np.full((H, W, 4), 3, dtype)
    flipped = np.full((H, W, 4), 3, dtype)[::-1]
    scattered = np.full((H, 2 * W, 4), 3, dtype)[:, ::2]
    return [("new", None), ("contiguous", plain), ("bottom-first", flipped), ("scattered", scattered)]


@pytest.mark.parametrize("kind", ["uint8-rgba", "float16-rgba", "float32-rgba"])
def test_receive_fills_out_of_any_layout_and_returns_it(image_sender, sender_name, kind):
    receiver = vemo.ImageReceiver(sender_name)
    for seed, (what, out) in enumerate(_outs(dtype_of(kind)), start=1):
        image_sender.command(f"send {kind} {W} {H} {seed} contiguous", "sent")
        got = receive_new(receiver, out=out)
        if out is not None:
            assert got is out, what
        assert same_bits(np.ascontiguousarray(got), expected(kind, W, H, seed)), what


def test_bgr_and_three_channel_receiving(image_sender, sender_name):
    receiver = vemo.ImageReceiver(sender_name)
    want = expected("uint8-rgba", W, H, 5)
    image_sender.command(f"send uint8-rgba {W} {H} 5 contiguous", "sent")
    assert same_bits(receive_new(receiver, channel_order="bgr"), want[..., [2, 1, 0, 3]])
    for order, channels in (("rgb", [0, 1, 2]), ("bgr", [2, 1, 0])):
        image_sender.command(f"send uint8-rgba {W} {H} 5 contiguous", "sent")
        out = np.zeros((H, W, 3), np.uint8)[::-1]
        receive_new(receiver, out=out, channel_order=order)
        assert same_bits(np.ascontiguousarray(out), want[..., channels]), order
    # Float frames too, swapped after the exact copy.
    image_sender.command(f"send float16-rgba {W} {H} 6 contiguous", "sent")
    got = receive_new(receiver, channel_order="bgr")
    assert same_bits(got, expected("float16-rgba", W, H, 6)[..., [2, 1, 0, 3]])


def test_float_frames_received_as_uint8_are_clamped_and_rounded(image_sender, sender_name):
    receiver = vemo.ImageReceiver(sender_name)
    image_sender.command(f"send float32-rgba {W} {H} 9 contiguous", "sent")
    out = receive_new(receiver, out=np.zeros((H, W, 4), np.uint8))
    sent = expected("float32-rgba", W, H, 9)
    want = np.round(np.clip(sent.astype(np.float64), 0, 1) * 255).astype(np.uint8)
    # OpenGL's conversion may round a value exactly between two steps either way.
    assert np.abs(out.astype(int) - want).max() <= 1
    assert np.array_equal(out[sent <= 0], want[sent <= 0]) and np.array_equal(out[sent >= 1], want[sent >= 1])


def test_a_size_and_format_change_mid_stream(image_sender, sender_name):
    receiver = vemo.ImageReceiver(sender_name)
    image_sender.command(f"send uint8-rgb {W} {H} 1 contiguous", "sent")
    first = receive_new(receiver)
    assert same_bits(first, expected("uint8-rgb", W, H, 1))
    number = receiver.frame_number

    image_sender.command("send float16-rgba 30 90 2 contiguous", "sent")
    # An out of the old size does not fit: refused, nothing written, the frame stays new.
    with pytest.raises(ValueError, match=r"frame is 30x90"):
        receiver.receive(out=first)
    assert same_bits(first, expected("uint8-rgb", W, H, 1))
    got = receiver.receive()
    assert same_bits(got, expected("float16-rgba", 30, 90, 2))
    assert (receiver.width, receiver.height, receiver.format) == (30, 90, "rgba16f")
    assert receiver.frame_number > number


def test_frame_block_publishes_the_slot_and_a_raising_block_publishes_nothing(image_sender, sender_name):
    receiver = vemo.ImageReceiver(sender_name)
    for dtype in ("uint8", "float16", "float32"):
        image_sender.command(f"frame {dtype} {W} {H} 1", "sent")
        assert same_bits(receive_new(receiver), image(f"{dtype}-rgba", W, H, 1))
        published = receiver.frame_number
        assert image_sender.command(f"frame-raise {dtype} {W} {H} 2", "raised") == ""
        assert receiver.receive() is None
        # Nothing published before is lost: the next real frame follows the last one.
        image_sender.command(f"frame {dtype} {W} {H} 3", "sent")
        assert same_bits(receive_new(receiver), image(f"{dtype}-rgba", W, H, 3))
        assert receiver.frame_number == published + 1


@pytest.mark.parametrize("kind", ["uint8-bgr", "uint8-rgba", "float16-rgba", "float32-rgba"])
def test_numpy_sender_to_texture_receiver(gl_context, image_sender, sender_name, kind):
    dtype = {"uint8": "f1", "float16": "f2", "float32": "f4"}[kind.split("-")[0]]
    fmt = next(f for f in FORMATS.values() if f.dtype == dtype and f.name != "srgb8_alpha8")
    texture = fmt.texture(gl_context, (W, H))
    wrapper = _vemo_core.ReceiverWrapper(sender_name)
    image_sender.command(f"send {kind} {W} {H} 4 bottom-first", "sent")
    assert wrapper.receive_texture(texture.glo) == (W, H)
    got = np.frombuffer(texture.read(), fmt.numpy_dtype).reshape(H, W, 4)
    # A texture's rows start at the bottom of the picture.
    assert same_bits(got[::-1], expected(kind, W, H, 4))
    texture.release()


@pytest.mark.parametrize("format_name", ["rgba8", "srgb8_alpha8", "rgba16f", "rgba32f"])
def test_texture_sender_to_numpy_receiver(start_peer, sender_name, format_name):
    fmt = FORMATS[format_name]
    sender = start_peer([sys.executable, str(TEXTURE_PEER), "send", sender_name, format_name, str(W), str(H), "3"])
    frame = sender.send(2)
    receiver = vemo.ImageReceiver(sender_name)
    got = receive_new(receiver)
    assert same_bits(got, pattern(fmt, W, H, frame, 3)[::-1])
    assert (receiver.format, receiver.frame_number) == (format_name, frame)
    if fmt.dtype == "f1":
        bgr = np.zeros((H, W, 3), np.uint8)
        sender.send()
        receive_new(receiver, out=bgr, channel_order="bgr")
        assert same_bits(bgr, pattern(fmt, W, H, frame + 1, 3)[::-1][..., 2::-1])


def test_rgb_texture_frames_arrive_with_opaque_alpha(gl_context, sender_name):
    # A texture sender of three 8-bit channels (GL_RGB8); this process is enough for the library's path.
    rgb = image("uint8-rgb", W, H, 11)
    texture = gl_context.texture((W, H), 3, np.ascontiguousarray(rgb[::-1]).tobytes())
    sender = _vemo_core.SenderWrapper(sender_name, W, H)
    receiver = vemo.ImageReceiver(sender_name)
    sender.send_texture(texture.glo)
    assert same_bits(receive_new(receiver), expected("uint8-rgb", W, H, 11))
    assert receiver.format == "rgb8"
    sender.send_texture(texture.glo)
    bgr = receive_new(receiver, out=np.zeros((H, W, 3), np.uint8), channel_order="bgr")
    assert same_bits(bgr, rgb[..., ::-1])
    sender.release()
    texture.release()


def test_the_active_sender_without_a_name(image_sender, sender_name):
    image_sender.command(f"send uint8-rgba {W} {H} 6 contiguous", "sent")
    receiver = vemo.ImageReceiver()
    assert same_bits(receive_new(receiver), expected("uint8-rgba", W, H, 6))
