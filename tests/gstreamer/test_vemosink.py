"""vemosink: GStreamer pipelines publishing to a receiver in this process."""
from __future__ import annotations

import uuid

import numpy as np
import pytest
from gst_support import TextureReceiver, as_rgba, wait_until

# Odd sizes: GStreamer pads RGB, BGR and GRAY8 rows to four bytes, which the
# sink must pass on as the row stride.
WIDTH, HEIGHT = 321, 241


def fresh_name() -> str:
    return "gst-sink-" + uuid.uuid4().hex[:8]


@pytest.fixture
def receiver(gl):
    receivers: list[TextureReceiver] = []

    def make(name: str) -> TextureReceiver:
        receivers.append(TextureReceiver(gl, name))
        return receivers[-1]

    yield make
    for r in receivers:
        r.release()


def upright(picture: np.ndarray) -> np.ndarray:
    """A picture whose flip differs from it, so that a flip is caught."""
    assert not np.array_equal(picture, np.flipud(picture))
    return picture


@pytest.mark.parametrize("fmt", ["RGBA", "RGBx", "BGRA", "BGRx", "RGB", "BGR", "GRAY8"])
def test_system_memory_frames_arrive_pixel_for_pixel(gst, receiver, tmp_path, fmt):
    caps = f"video/x-raw,format={fmt},width={WIDTH},height={HEIGHT}"
    expected = upright(as_rgba(gst.raw_frames(["videotestsrc", "pattern=smpte"], caps, 1, tmp_path),
                               fmt, WIDTH, HEIGHT))
    name = fresh_name()
    gst.start("videotestsrc", "is-live=true", "pattern=smpte", "!", caps, "!", "vemosink", f"sender-name={name}")
    np.testing.assert_array_equal(receiver(name).next_picture(), expected)


@pytest.mark.parametrize("fmt, width, height", [("I420", WIDTH, HEIGHT), ("NV12", 320, 240)])
def test_yuv_frames_arrive_as_videoconvert_would_make_them(gst, receiver, tmp_path, fmt, width, height):
    """Decoders give YUV: the sink converts it into the shared frame itself,
    to the very pixels that a videoconvert in front of it would publish."""
    caps = f"video/x-raw,format={fmt},width={width},height={height}"
    expected = upright(as_rgba(gst.raw_frames(["videotestsrc", "pattern=smpte"],
                                              f"{caps} ! videoconvert ! video/x-raw,format=RGBA", 1, tmp_path),
                               "RGBA", width, height))
    name = fresh_name()
    gst.start("videotestsrc", "is-live=true", "pattern=smpte", "!", caps, "!", "vemosink", f"sender-name={name}")
    np.testing.assert_array_equal(receiver(name).next_picture(), expected)


def test_gl_memory_frames_arrive_pixel_for_pixel(gst, receiver, tmp_path):
    """Sent from GStreamer's own GL context, which the sink steers to desktop
    OpenGL without GST_GL_API being set."""
    gl_caps = f"video/x-raw(memory:GLMemory),format=RGBA,width={WIDTH},height={HEIGHT}"
    expected = upright(np.frombuffer(
        gst.raw_frames(["gltestsrc", "pattern=smpte"], f"{gl_caps} ! gldownload ! video/x-raw,format=RGBA",
                       1, tmp_path), np.uint8).reshape(HEIGHT, WIDTH, 4))
    name = fresh_name()
    gst.start("gltestsrc", "is-live=true", "pattern=smpte", "!", gl_caps, "!", "vemosink", f"sender-name={name}")
    # gltestsrc animates the lower right of its SMPTE pattern: compare the
    # bars above it, which a flip would replace with that lower part.
    bars = slice(0, HEIGHT * 2 // 3)
    np.testing.assert_array_equal(receiver(name).next_picture()[bars], expected[bars])


@pytest.mark.parametrize("memory", ["system", "gl"])
def test_new_caps_mid_stream_publish_at_the_new_size(gst, receiver, tmp_path, memory):
    sizes = [(64, 48), (160, 90), (40, 30)]  # grows, then shrinks
    if memory == "system":
        source, to_sink = ["videotestsrc", "pattern=smpte"], "video/x-raw,format=RGBA"
        ref_caps, ref_tail = "video/x-raw,format=RGBA,width={},height={}", ""
    else:
        source, to_sink = ["gltestsrc", "pattern=smpte"], "video/x-raw(memory:GLMemory),format=RGBA"
        ref_caps = "video/x-raw(memory:GLMemory),format=RGBA,width={},height={}"
        ref_tail = " ! gldownload ! video/x-raw,format=RGBA"
    expected = {
        (w, h): np.frombuffer(gst.raw_frames(source, ref_caps.format(w, h) + ref_tail, 1, tmp_path),
                              np.uint8).reshape(h, w, 4)
        for w, h in sizes}
    name = fresh_name()
    # concat plays one stream after the other, each with caps of its own;
    # 30 frames at 30 fps gives the receiver a second at each size.
    branches = []
    for w, h in sizes:
        branches += [*source, "num-buffers=30", "!", f"{ref_caps.format(w, h)},framerate=30/1", "!", "c."]
    gst.start("concat", "name=c", "!", to_sink, "!", "vemosink", f"sender-name={name}", *branches)
    r = receiver(name)
    seen = []
    while len(seen) < len(sizes):
        picture = r.next_picture(timeout=30)
        size = picture.shape[1], picture.shape[0]
        if not seen or seen[-1] != size:
            # the bars only: gltestsrc animates the lower right of SMPTE
            bars = slice(0, size[1] * 2 // 3)
            np.testing.assert_array_equal(picture[bars], expected[size][bars])
            seen.append(size)
    assert seen == sizes


def test_image_receiver_takes_what_vemosink_publishes(gst, tmp_path):
    """The package's memory receiver: the same picture, top row first, with
    no OpenGL on the receiving side."""
    import vemo

    caps = f"video/x-raw,format=BGR,width={WIDTH},height={HEIGHT}"
    expected = upright(as_rgba(gst.raw_frames(["videotestsrc", "pattern=smpte"], caps, 1, tmp_path),
                               "BGR", WIDTH, HEIGHT))
    name = fresh_name()
    gst.start("videotestsrc", "is-live=true", "pattern=smpte", "!", caps, "!", "vemosink", f"sender-name={name}")
    with vemo.ImageReceiver(name) as images:
        image = wait_until(images.receive, what="a frame for the image receiver")
        np.testing.assert_array_equal(image, expected)
        assert images.format == "rgba8"


def test_the_preroll_frame_is_published_once(gst, native_build):
    """A video sink is handed its first buffer twice, to preroll and to
    render; a receiver must see one frame. The next frame is 10 s away."""
    import json
    import subprocess
    import time

    name = fresh_name()
    gst.start("videotestsrc", "!", "video/x-raw,framerate=1/10", "!", "vemosink", f"sender-name={name}")
    tool = native_build / "tools" / "vemo_senders" / "vemo-senders"

    def listed():
        rows = json.loads(subprocess.run([str(tool), "--json"], capture_output=True, text=True,
                                         check=True).stdout)
        return next((row for row in rows if row["name"] == name), None)
    wait_until(listed, what="the sender")
    time.sleep(1)  # time for a second publish of the same buffer, were there one
    assert listed()["frames_sent"] == 1


def test_eos_withdraws_the_sender(gst, receiver):
    """The process lives on (a second, live branch keeps it playing), so the
    sender can only have gone because the sink withdrew it at EOS."""
    name = fresh_name()
    pipeline = gst.start("videotestsrc", "num-buffers=60", "!", "video/x-raw,framerate=30/1", "!",
                         "vemosink", f"sender-name={name}",
                         "videotestsrc", "is-live=true", "!", "fakesink")
    listing = receiver(name).wrapper
    wait_until(lambda: name in listing.get_sender_list(), what="the sender to appear")
    wait_until(lambda: name not in listing.get_sender_list(), what="the sender to be withdrawn")
    assert pipeline.running()


def test_the_name_given_is_the_name_published(gst, receiver):
    """Spaces and pipeline syntax in a name stay part of the name."""
    name = "gst sink " + uuid.uuid4().hex[:8] + " ! fakesink"
    gst.start("videotestsrc", "is-live=true", "!", "vemosink", f"sender-name={name}")
    r = receiver(name)
    r.next_picture()
    assert name in r.wrapper.get_sender_list()


TOO_LONG = "n" * 256


@pytest.mark.parametrize("pipeline, message", [
    (["videotestsrc", "!", "vemosink", 'sender-name=""'], "sender-name is empty"),
    (["videotestsrc", "!", "vemosink", f"sender-name={TOO_LONG}"], "longer than 255 bytes"),
    (["videotestsrc", "!", "video/x-raw,format=UYVY", "!", "vemosink"], "vemosink0 can't handle caps"),
    (["videotestsrc", "!", "video/x-raw(memory:GLMemory),format=NV12", "!", "vemosink"], "could not link"),
    (["videotestsrc", "is-live=true", "!", "vemosink", "sender-name=gst-taken",
      "videotestsrc", "is-live=true", "!", "vemosink", "sender-name=gst-taken"],
     'could not publish a frame as sender "gst-taken"'),
], ids=["empty-name", "long-name", "unsupported-format", "unsupported-gl-format", "name-taken"])
def test_bad_settings_fail_with_a_gstreamer_error(gst, pipeline, message):
    done = gst.run(*pipeline, timeout=60)
    output = done.output()
    assert done.process.returncode > 0, output  # an error exit, not a signal
    assert message in output, output
