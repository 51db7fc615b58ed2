"""Every supported format at every kind of size travels from one process to
another bit for bit."""
from __future__ import annotations

import _vemo_core
import pytest
from e2e_frames import FORMATS, as_array, check_frame, delete_texture, texture_level0, texture_without_storage
from e2e_receiving import CheckingReceiver

# (width, height, frames): the large sizes get few frames, the machine is
# slow at them; 61 x 37 gives rows whose length is no power of two.
SIZES = {
    "1x1": (1, 1, 4),
    "61x37": (61, 37, 4),
    "1920x1080": (1920, 1080, 2),
    "3840x2160": (3840, 2160, 2),
}


@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
@pytest.mark.parametrize("fmt", FORMATS.values(), ids=FORMATS.keys())
def test_frames_arrive_bit_for_bit(gl_context, peers, sender_name, fmt, size):
    width, height, frames = size
    sender = peers.sender(sender_name, fmt.name, width, height, seed=5)
    receiver = CheckingReceiver(gl_context, fmt, sender_name, seed=5)
    try:
        for frame in range(1, frames + 1):
            assert sender.send() == frame
            # The sender has published this frame and sends no other until
            # told, so the receiver must get exactly it: no older, no newer.
            assert receiver.wait_for_frame(frame, timeout=60) == frame
        assert receiver.texture.size == (width, height)
        assert (receiver.wrapper.get_width(), receiver.wrapper.get_height()) == (width, height)
        assert receiver.wrapper.get_active_sender() == sender_name
    finally:
        receiver.release()
    assert sender.close() == 0, sender.stderr()


@pytest.mark.parametrize("fmt", FORMATS.values(), ids=FORMATS.keys())
def test_texture_without_storage_is_allocated_in_the_frame_format(gl_context, peers, sender_name, fmt):
    sender = peers.sender(sender_name, fmt.name, 29, 11, seed=2)
    assert sender.send(3) == 3
    receiver_api = _vemo_core.ReceiverWrapper(sender_name)
    texture = texture_without_storage()
    try:
        assert receiver_api.receive_texture(texture) == (29, 11)
        assert texture_level0(texture) == (29, 11, fmt.gl_internal_format)
        view = gl_context.external_texture(texture, (29, 11), 4, 0, fmt.dtype)
        assert check_frame(fmt, as_array(fmt, view.read(), 29, 11), seed=2) == 3
        assert not receiver_api.is_updated()
    finally:
        delete_texture(texture)
