"""The OpenCV example sends a video's frames, which the window example shows
pixel for pixel, and frames OpenCV draws, which any image receiver gets."""
import os
import signal
import time

import cv2
import numpy as np
import vemo
from examples_support import EXAMPLES, screenshot


def _receive(receiver, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if (image := receiver.receive()) is not None:
            return image
        time.sleep(0.01)
    raise TimeoutError("no frame")


def test_a_video_frame_shows_in_the_window_example(tmp_path, x_display, start_process, sender_name):
    still = np.random.default_rng(3).integers(0, 256, (120, 160, 3), np.uint8)
    video = tmp_path / "still.mkv"
    writer = cv2.VideoWriter(str(video), cv2.VideoWriter_fourcc(*"FFV1"), 25, (160, 120))
    writer.write(still)
    writer.release()

    sender = start_process(EXAMPLES / "send_opencv_frames.py", "--name", sender_name, "--video", str(video))
    assert sender.wait_for_line("sending") == f"sending {sender_name!r} at 160x120"
    window = start_process(EXAMPLES / "receive_glfw_window.py", "--sender", sender_name,
                           env=dict(os.environ, DISPLAY=x_display))
    assert window.wait_for_line("showing") == f"showing {sender_name!r} at 160x120"
    time.sleep(0.3)  # the next frames drawn
    # The window sits at 0, 0 without a window manager; the screen's rows run top first, like OpenCV's.
    np.testing.assert_array_equal(screenshot(x_display)[:120, :160], still[..., ::-1])


def test_drawn_frames_reach_an_image_receiver_and_move(start_process, sender_name):
    sender = start_process(EXAMPLES / "send_opencv_frames.py", "--name", sender_name, "--size", "96x64",
                           "--fps", "60")
    assert sender.wait_for_line("sending") == f"sending {sender_name!r} at 96x64"
    receiver = vemo.ImageReceiver(sender_name)
    first = _receive(receiver)
    assert first.shape == (64, 96, 4) and (first[..., 3] == 255).all()
    # The ball is red, in RGBA now that OpenCV's BGR went through vemo.
    assert np.any((first[..., 0] == 255) & (first[..., 1] == 0) & (first[..., 2] == 0))
    later = _receive(receiver)
    assert receiver.frame_number > 1 and not np.array_equal(first, later)
    assert sender.stop(signal.SIGINT) == 0
    assert sender.popen.stdout.read().strip().startswith("sent ")
