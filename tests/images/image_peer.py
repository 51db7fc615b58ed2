"""A memory sender in a process of its own, driven by the image tests
through stdin and stdout; no OpenGL anywhere in it.

    image_peer.py NAME
        Commands, one per line; each is answered with one line:
          send KIND WIDTH HEIGHT SEED VIEW   send image_frames.image() -> "sent"
          frame DTYPE WIDTH HEIGHT SEED      fill the frame() slot with the
                                             float32/float16/uint8 RGBA image of
                                             that seed                -> "sent"
          frame-raise DTYPE WIDTH HEIGHT SEED  the same, raising inside the
                                             block                    -> "raised"
          video PATH        send the video's next frame, as cv2 reads it (BGR)
                                             -> "sent INDEX" or "end"
        A refused command answers "error TYPE: MESSAGE".
"""
from __future__ import annotations

import sys

import vemo
from image_frames import channel_order, image, view


class Boom(Exception):
    pass


def main(name: str) -> None:
    sender = vemo.ImageSender(name)
    videos: dict[str, tuple[object, int]] = {}
    for line in sys.stdin:
        word, *args = line.split()
        try:
            if word == "send":
                kind, width, height, seed, how = args
                picture = image(kind, int(width), int(height), int(seed))
                sender.send(view(picture, how), channel_order=channel_order(kind))
                reply = "sent"
            elif word in ("frame", "frame-raise"):
                dtype, width, height, seed = args
                picture = image(f"{dtype}-rgba", int(width), int(height), int(seed))
                try:
                    with sender.frame(int(width), int(height), dtype=dtype) as slot:
                        slot[...] = picture
                        if word == "frame-raise":
                            raise Boom
                    reply = "sent"
                except Boom:
                    reply = "raised"
            elif word == "video":
                import cv2

                (path,) = args
                capture, index = videos.get(path) or (cv2.VideoCapture(path), 0)
                ok, picture = capture.read()
                if ok:
                    sender.send(picture, channel_order="bgr")
                    reply = f"sent {index}"
                else:
                    reply = "end"
                videos[path] = (capture, index + 1)
            else:
                reply = f"error ValueError: unknown command {line.strip()!r}"
        except (RuntimeError, ValueError, TypeError) as error:
            reply = f"error {type(error).__name__}: {error}"
        print(reply, flush=True)
    sender.close()


if __name__ == "__main__":
    main(*sys.argv[1:])
