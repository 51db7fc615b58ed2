"""vemo: share video frames between processes on Linux.

Images in memory (numpy arrays, OpenCV frames, anything with the buffer
protocol) travel to and from the same senders and receivers as OpenGL
textures, exactly, with one memory copy or none:

    with vemo.ImageSender("camera") as sender:
        sender.send(frame, channel_order="bgr")

    receiver = vemo.ImageReceiver("camera")
    image = receiver.receive()        # None while there is no new frame
    image = receiver.receive(timeout=1.0)   # waits for the next one

OpenGL programs publish textures through TextureSender (send_texture, with
the library's reason when it refuses) and receive them through
TextureReceiver (receive_texture, is_updated, wait). Receivers made with frame_sync=True have their sender
wait for them, so that they get every frame.
"""
from vemo._receiver import ImageReceiver
from vemo._sender import ImageSender
from vemo._texture_receiver import TextureReceiver
from vemo._texture_sender import TextureSender

__all__ = ["ImageReceiver", "ImageSender", "TextureReceiver", "TextureSender"]
