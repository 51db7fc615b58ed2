"""The offscreen example publishes frames another process can receive, and withdraws on Ctrl+C."""
import signal
import time

import _vemo_core
import moderngl
import numpy as np
import pytest
from examples_support import EXAMPLES


@pytest.fixture(scope="module")
def gl_context():
    ctx = moderngl.create_standalone_context(backend="egl")
    yield ctx
    ctx.release()


def receive_one(ctx, receiver, width, height) -> np.ndarray:
    texture = ctx.texture((width, height), 4)
    assert receiver.receive_texture(texture.glo) == (width, height)
    texels = np.frombuffer(texture.read(), np.uint8).reshape(height, width, 4)
    texture.release()
    return texels


def test_frames_arrive_and_change_and_ctrl_c_withdraws_the_sender(gl_context, start_process, sender_name):
    publisher = start_process(EXAMPLES / "publish_offscreen.py", "--name", sender_name, "--size", "96x54")
    assert publisher.wait_for_line("publishing") == f"publishing {sender_name!r} at 96x54; Ctrl+C stops"

    receiver = _vemo_core.ReceiverWrapper(sender_name)
    first = receive_one(gl_context, receiver, 96, 54)
    # The triangle, shading from red through green to blue, over the dark grey background.
    assert first[0, 0].tolist() == [26, 26, 26, 255]
    rgb = first[..., :3].reshape(-1, 3).astype(int)
    for channel in range(3):
        others = [c for c in range(3) if c != channel]
        assert np.any(rgb[:, channel] > rgb[:, others].max(axis=1) + 100), f"no pixel dominated by channel {channel}"
    # It spins: a later frame differs.
    later, deadline = first, time.monotonic() + 10
    while np.array_equal(later, first) and time.monotonic() < deadline:
        time.sleep(0.02)
        later = receive_one(gl_context, receiver, 96, 54)
    assert not np.array_equal(later, first)

    assert publisher.stop(signal.SIGINT) == 0
    assert sender_name not in receiver.get_sender_list()


def test_a_limited_run_ends_by_itself_and_leaves_no_sender(start_process, sender_name):
    publisher = start_process(EXAMPLES / "publish_offscreen.py", "--name", sender_name,
                              "--size", "32x32", "--frames", "5", "--fps", "0")
    assert publisher.popen.wait(timeout=60) == 0, publisher.popen.stderr.read()
    assert sender_name not in _vemo_core.ReceiverWrapper().get_sender_list()
