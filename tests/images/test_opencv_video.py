"""OpenCV frames, read from a video file, go through vemo unchanged."""
from __future__ import annotations

import cv2
import numpy as np
import vemo
from image_frames import receive_new, same_bits


def _write_video(path, frames):
    # FFV1 is lossless and in the wheel's FFmpeg: what cv2 reads back is what was written.
    height, width = frames[0].shape[:2]
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"FFV1"), 25, (width, height))
    assert writer.isOpened(), "cv2 cannot write FFV1 video"
    for frame in frames:
        writer.write(frame)
    writer.release()


def _read_video(path):
    capture = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            return frames
        frames.append(frame)


def test_video_frames_read_by_cv2_arrive_equal(tmp_path, image_sender, sender_name):
    rng = np.random.default_rng(8)
    written = [rng.integers(0, 256, (72, 96, 3), np.uint8) for _ in range(5)]
    video = tmp_path / "clip.mkv"
    _write_video(video, written)
    read = _read_video(video)
    assert len(read) == len(written)

    as_opencv, as_rgba = vemo.ImageReceiver(sender_name), vemo.ImageReceiver(sender_name)
    for index, frame in enumerate(read):
        assert image_sender.command(f"video {video}", "sent") == str(index)
        # OpenCV's own layout back: BGR, three channels; and everyone else's, RGBA.
        got = receive_new(as_opencv, out=np.empty_like(frame), channel_order="bgr")
        assert same_bits(got, frame), f"frame {index}"
        rgba = receive_new(as_rgba)
        assert same_bits(rgba[..., 2::-1], frame) and (rgba[..., 3] == 255).all(), f"frame {index}"
    assert image_sender.command(f"video {video}", "end") == ""
