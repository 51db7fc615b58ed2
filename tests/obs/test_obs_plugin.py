"""The vemo plugin in a real OBS Studio: the receiver source, the sender
filter and the program picture, checked pixel for pixel on OBS's own
screenshots and on what a Python receiver gets."""
from __future__ import annotations

import time
from pathlib import Path

import _vemo_core
import numpy as np
import pytest
import vemo
from pictures import picture
from PIL import Image

from bench.hosts.obs_studio import CANVAS, wait_for

BACKGROUND = (40, 160, 220)  # the colour source under the vemo source


def colour_setting(red: int, green: int, blue: int, alpha: int = 255) -> int:
    """OBS keeps colours as 0xAABBGGRR."""
    return (alpha << 24) | (blue << 16) | (green << 8) | red


def add_input(obs, scene, label, kind, settings):
    """An input in the scene, named after it: OBS frees a removed scene's
    inputs, and their names, only some time after the scene is gone."""
    name = f"{label} in {scene}"
    obs.client.create_input(scene, name, kind, settings, True)
    return name


def add_source(obs, scene, sender_name, **settings):
    return add_input(obs, scene, "receiver", "vemo_source", {"sender_name": sender_name, **settings})


def add_background(obs, scene):
    width, height = CANVAS
    return add_input(obs, scene, "background", "color_source_v3",
                     {"color": colour_setting(*BACKGROUND), "width": width, "height": height})



def wait_for_picture(obs, name, expected, what):
    height, width = expected.shape[:2]

    def matches():
        if obs.input_size(name) != (width, height):
            return False
        return np.array_equal(obs.screenshot(name, width, height), expected)

    wait_for(matches, what=what)


def receive(gl, sender_name, timeout_s=30.0):
    """The sender's next frame as a Python receiver gets it, top row first."""
    receiver = _vemo_core.ReceiverWrapper(sender_name)
    texture = gl.texture((1, 1), 4)

    def frame():
        nonlocal texture
        try:
            width, height = receiver.receive_texture(texture.glo)
        except RuntimeError:
            return None
        if (width, height) != texture.size:
            texture.release()
            texture = gl.texture((width, height), 4)
            return None
        pixels = np.frombuffer(texture.read(), dtype=np.uint8).reshape(height, width, 4)
        return np.flipud(pixels)

    try:
        return wait_for(frame, timeout_s, what=f"a frame of {sender_name!r}")
    finally:
        texture.release()


def receive_image(sender_name, timeout_s=30.0):
    """The sender's next frame as an ImageReceiver gets it, top row first."""
    with vemo.ImageReceiver(sender_name) as receiver:
        return wait_for(receiver.receive, timeout_s, what=f"an image of {sender_name!r}")


@pytest.mark.parametrize("by_name", [True, False], ids=["named", "active-sender"])
def test_source_shows_the_sender_exactly_and_follows_its_size(obs, scene, senders, by_name):
    name = f"pictures-{by_name}"
    sender = senders.start(name, 64, 48, seed=1)
    receiver = add_source(obs, scene, name if by_name else "")
    wait_for_picture(obs, receiver, picture(64, 48, 1), "the first picture")

    senders.resize(sender, 96, 40)
    wait_for_picture(obs, receiver, picture(96, 40, 1), "the picture at its new size")


def test_without_a_name_the_source_takes_the_newest_sender_but_never_obs_itself(obs, scene, senders):
    receiver = add_source(obs, scene, "")

    def listed():
        reply = obs.client.get_input_properties_list_property_items(receiver, "sender_name")
        return {item["itemValue"]: item["itemName"] for item in reply.property_items}

    assert listed()[""] == "(the active sender)"
    # OBS's own program sender is live, and newer than any other now.
    assert "OBS Program" in listed() and "listed later" not in listed()
    time.sleep(1)
    assert obs.input_size(receiver) == (0, 0)

    first = senders.start("listed later", 8, 8, seed=8)
    obs.client.press_input_properties_button(receiver, "refresh_senders")
    wait_for(lambda: "listed later" in listed(), what="the new sender in the list")
    wait_for_picture(obs, receiver, picture(8, 8, 8), "the only other sender's picture")
    senders.start("newer still", 12, 8, seed=9)
    wait_for_picture(obs, receiver, picture(12, 8, 9), "the newest sender's picture")
    first.kill()
    wait_for(lambda: "listed later" not in listed(), what="the sender gone from the list")


def test_a_half_float_sender_shows_its_picture(obs, scene, senders):
    # Kept in a half-float texture, drawn onto OBS's 8-bit canvas.
    senders.start("half float", 40, 20, seed=7, fmt="rgba16f")
    receiver = add_source(obs, scene, "half float")
    wait_for_picture(obs, receiver, picture(40, 20, 7), "the picture from half floats")


@pytest.mark.parametrize("keep_last_frame", [False, True])
def test_sender_killed_then_restarted(obs, scene, senders, keep_last_frame):
    name = f"comes-and-goes-{keep_last_frame}"
    first = senders.start(name, 32, 24, seed=2)
    receiver = add_source(obs, scene, name, keep_last_frame=keep_last_frame)
    wait_for_picture(obs, receiver, picture(32, 24, 2), "the first sender's picture")

    first.kill()
    first.wait(timeout=30)
    if keep_last_frame:
        wait_for(lambda: name not in _vemo_core.ReceiverWrapper().get_sender_list(), what="the sender gone")
        wait_for_picture(obs, receiver, picture(32, 24, 2), "the last frame kept")
    else:
        wait_for(lambda: obs.input_size(receiver) == (0, 0), what="the source to show nothing")

    senders.start(name, 40, 30, seed=3)
    wait_for_picture(obs, receiver, picture(40, 30, 3), "the restarted sender's picture")


def memfd_inodes(pid: int) -> set[int]:
    """The memfds a process has mapped, by inode."""
    inodes = set()
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and fields[5].startswith("/memfd:"):
            inodes.add(int(fields[4]))
    return inodes


def test_a_removed_source_lets_go_of_the_senders_memory(obs, scene, senders):
    # The frames' segment and, on the GPU path, the ring's memory are the
    # sender's memfds; OBS maps them while it shows the sender, and must
    # unmap every one once the source is gone, GPU objects included.
    sender = senders.start("let go", 64, 48, seed=8)
    receiver = add_source(obs, scene, "let go")
    wait_for_picture(obs, receiver, picture(64, 48, 8), "the sender's picture")

    def shared() -> set[int]:
        return memfd_inodes(obs.obs_pid()) & memfd_inodes(sender.pid)

    assert shared(), "OBS maps none of the sender's memory while it shows its frames"
    obs.client.remove_input(receiver)
    wait_for(lambda: not shared(), what="OBS to unmap the sender's memory")


def composite(frame: np.ndarray, mode: str) -> np.ndarray:
    """What a frame over BACKGROUND must look like, in 8-bit levels."""
    colour = frame[..., :3].astype(np.float64)
    alpha = frame[..., 3:].astype(np.float64) / 255.0
    under = np.array(BACKGROUND, dtype=np.float64)
    if mode == "straight":
        return colour * alpha + under * (1.0 - alpha)
    if mode == "premultiplied":
        return colour + under * (1.0 - alpha)
    return colour


@pytest.mark.parametrize("mode", ["straight", "premultiplied", "none"])
def test_alpha_modes_composite_over_a_colour_source(obs, scene, senders, mode):
    width, height = 48, 32
    name = f"translucent-{mode}"
    senders.start(name, width, height, seed=4, kind="translucent")
    add_background(obs, scene)
    receiver = add_source(obs, scene, name, alpha_mode=mode)
    wait_for(lambda: obs.input_size(receiver) == (width, height), what="the source's size")

    expected = composite(picture(width, height, 4, "translucent"), mode)
    shot = obs.screenshot(scene, *CANVAS)
    difference = np.abs(shot[:height, :width, :3].astype(np.float64) - expected)
    assert difference.max() <= 2.0, f"{mode}: off by up to {difference.max()} levels"
    # Outside the source the background is untouched.
    assert (shot[height:, :, :3] == BACKGROUND).all()


def test_filter_publishes_a_colour_source_exactly_alpha_kept(obs, scene, gl):
    colour = (200, 100, 30, 128)
    source = add_input(obs, scene, "translucent colour", "color_source_v3",
                       {"color": colour_setting(*colour), "width": 80, "height": 60})
    obs.client.create_source_filter(source, "publish", "vemo_filter",
                                    {"sender_name": "filtered colour"})
    for frame in (receive(gl, "filtered colour"), receive_image("filtered colour")):
        assert frame.shape == (60, 80, 4)
        assert (frame == colour).all(), np.unique(frame.reshape(-1, 4), axis=0)[:4]

    # Without a name of its own, the filter publishes under the source's name.
    obs.client.set_source_filter_settings(source, "publish", {"sender_name": ""})
    frame = receive(gl, source)
    assert (frame == colour).all()
    obs.client.remove_source_filter(source, "publish")


def test_filter_publishes_an_image_source_the_right_way_up(obs, scene, gl, tmp_path):
    # An image source draws through OBS's default effect, not by itself.
    expected = picture(50, 30, 6)
    path = tmp_path / "known.png"
    Image.fromarray(expected).save(path)
    source = add_input(obs, scene, "known image", "image_source", {"file": str(path)})
    obs.client.create_source_filter(source, "publish", "vemo_filter", {"sender_name": "filtered image"})
    wait_for(lambda: np.array_equal(receive(gl, "filtered image"), expected), what="the image, exactly")
    assert np.array_equal(receive_image("filtered image"), expected)


def test_program_output_reaches_a_receiver_the_right_way_up(obs, scene, senders, gl):
    senders.start("program content", 64, 48, seed=5)
    add_background(obs, scene)
    receiver = add_source(obs, scene, "program content")
    wait_for(lambda: obs.input_size(receiver) == (64, 48), what="the source's size")

    def program_shows_the_picture():
        frame = receive(gl, "OBS Program")
        return np.array_equal(frame[:48, :64], picture(64, 48, 5)) and frame

    frame = wait_for(program_shows_the_picture, what="the picture on the program")
    assert frame.shape == (CANVAS[1], CANVAS[0], 4)
    assert (frame[48:, :, :3] == BACKGROUND).all() and (frame[..., 3] == 255).all()

