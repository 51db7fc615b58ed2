"""The window example shows exactly what the sender sends, and follows a size change."""
import os
import time

import numpy as np
import pytest
from examples_support import EXAMPLES, HERE, screenshot
from pattern_sender import picture


def on_screen(display: str, width: int, height: int, timeout: float = 10.0) -> np.ndarray:
    """The window's area of the screen (the window sits at 0, 0 without a window manager),
    as texture rows: row 0 at the bottom. Waits for the next frames to be drawn."""
    time.sleep(0.3)
    return screenshot(display)[:height, :width][::-1]


@pytest.mark.parametrize("follow_by_name", [True, False], ids=["by-name", "active-sender"])
def test_window_shows_the_senders_pixels_and_follows_a_size_change(
        x_display, start_process, sender_name, follow_by_name):
    sender = start_process(HERE / "pattern_sender.py", sender_name)
    sender.send_line("160x120 1")
    sender.wait_for_line("sending 160x120")

    env = dict(os.environ, DISPLAY=x_display)
    window = start_process(EXAMPLES / "receive_glfw_window.py",
                           *(["--sender", sender_name] if follow_by_name else []), env=env)
    assert window.wait_for_line("showing") == f"showing {sender_name!r} at 160x120"
    np.testing.assert_array_equal(on_screen(x_display, 160, 120), picture(160, 120, 1)[..., :3])

    # Same name, new size: the example must make a new texture and resize its window.
    sender.send_line("200x90 2")
    assert window.wait_for_line("showing") == f"showing {sender_name!r} at 200x90"
    np.testing.assert_array_equal(on_screen(x_display, 200, 90), picture(200, 90, 2)[..., :3])
