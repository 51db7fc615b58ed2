"""Send OpenCV frames with vemo: from a video file, or drawn by OpenCV.

Every frame goes out as OpenCV holds it (BGR, top row first); vemo converts
it to the RGBA frame every receiver sees inside its one copy into shared
memory. No OpenGL is needed. Watch it with the window example:

    python examples/send_opencv_frames.py --name "opencv" [--video clip.mkv]
    python examples/receive_glfw_window.py --sender "opencv"

Needs `opencv-python-headless` (or `opencv-python`) and numpy.
"""
import argparse
import time

import cv2
import numpy as np
import vemo


def drawn_frames(width: int, height: int):
    """An endless animation drawn with OpenCV: a ball crossing a gradient."""
    gradient = np.zeros((height, width, 3), np.uint8)
    gradient[..., 0] = np.linspace(40, 200, width, dtype=np.uint8)     # blue, left to right
    gradient[..., 1] = np.linspace(30, 120, height, dtype=np.uint8)[:, None]  # green, top to bottom
    number = 0
    while True:
        frame = gradient.copy()
        x = int((number * 4) % width)
        cv2.circle(frame, (x, height // 2), max(4, height // 8), (0, 0, 255), -1)  # red in BGR
        cv2.putText(frame, f"frame {number}", (8, 24), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (255, 255, 255), 1)
        yield frame
        number += 1


def video_frames(path: str):
    """The video's frames, over and over."""
    while True:
        capture = cv2.VideoCapture(path)
        if not capture.isOpened():
            raise SystemExit(f"OpenCV cannot open the video {path!r}")
        count = 0
        while True:
            ok, frame = capture.read()
            if not ok:
                break
            count += 1
            yield frame
        capture.release()
        if count == 0:
            raise SystemExit(f"the video {path!r} has no frames")


def main() -> None:
    parser = argparse.ArgumentParser(description="Send OpenCV frames under a vemo sender name.")
    parser.add_argument("--name", default="opencv", help="sender name (default: opencv)")
    parser.add_argument("--video", help="a video file to send, looped; without it OpenCV draws the frames")
    parser.add_argument("--size", default="320x240", help="size of the drawn frames, WIDTHxHEIGHT")
    parser.add_argument("--fps", type=float, default=30.0, help="frames per second (default: 30)")
    parser.add_argument("--frames", type=int, default=0, help="frames to send; 0 runs until interrupted")
    args = parser.parse_args()
    if args.fps <= 0:
        parser.error("--fps must be above 0")
    if args.video:
        frames = video_frames(args.video)
    else:
        try:
            width, height = (int(side) for side in args.size.split("x"))
        except ValueError:
            parser.error(f"--size must be WIDTHxHEIGHT, not {args.size!r}")
        frames = drawn_frames(width, height)

    interval = 1.0 / args.fps
    with vemo.ImageSender(args.name) as sender:
        next_time = time.monotonic()
        size = None
        sent = 0
        try:
            for frame in frames:
                sender.send(frame, channel_order="bgr")
                if frame.shape[:2] != size:
                    size = frame.shape[:2]
                    print(f"sending {args.name!r} at {size[1]}x{size[0]}", flush=True)
                sent += 1
                if args.frames and sent >= args.frames:
                    break
                next_time += interval
                time.sleep(max(0.0, next_time - time.monotonic()))
        except KeyboardInterrupt:
            pass
    print(f"sent {sent} frames", flush=True)


if __name__ == "__main__":
    main()
