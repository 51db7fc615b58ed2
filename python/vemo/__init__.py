"""vemo: share video frames between processes on Linux.

Images in memory (numpy arrays, OpenCV frames, anything with the buffer
protocol) travel to and from the same senders and receivers as OpenGL
textures, exactly, with one memory copy or none:

    with vemo.ImageSender("camera") as sender:
        sender.send(frame, channel_order="bgr")

    receiver = vemo.ImageReceiver("camera")
    image = receiver.receive()        # None while there is no new frame
"""
from vemo._receiver import ImageReceiver
from vemo._sender import ImageSender

__all__ = ["ImageReceiver", "ImageSender"]
