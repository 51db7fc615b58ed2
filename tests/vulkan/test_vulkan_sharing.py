"""Vulkan programs share frames with each other, with OpenGL programs and with
images in memory, across real processes: every pixel is compared, and
which path each frame took (the GPU ring or shared memory) is checked."""
from __future__ import annotations

import time

import numpy as np
import pytest
import vemo
from vulkan_frames import frame_number, picture, read_texels

FRAMES = "100000"  # the sender runs until the test is done with it


def received(program, out, width, height, fmt="rgba8", via="gpu"):
    code, text = program.finish()
    assert code == 0, (text, program.stderr())
    assert f"received {width}x{height} via {via}" in text
    texels = read_texels(out, width, height, fmt)
    n = frame_number(texels, fmt)
    assert np.array_equal(texels, picture(width, height, n, fmt)), f"frame {n} differs"


@pytest.mark.parametrize("size", [(64, 48), (333, 217), (1, 1), (3840, 2160)], ids=lambda s: f"{s[0]}x{s[1]}")
def test_vulkan_to_vulkan_takes_the_gpu_ring_at_any_size(start, tmp_path, sender_name, size):
    width, height = size
    sender = start("vk_sender", sender_name, str(width), str(height), FRAMES)
    sender.expect("ready", timeout=60)
    out = tmp_path / "frame.rgba"
    received(start("vk_receiver", sender_name, str(out)), out, width, height)


@pytest.mark.parametrize("fmt", ["rgba8", "rgba16f", "rgba32f", "rgb10a2"])
def test_each_main_format_arrives_bit_for_bit(start, tmp_path, sender_name, fmt):
    sender = start("vk_sender", sender_name, "97", "61", FRAMES, fmt)
    sender.expect("ready")
    out = tmp_path / "frame.rgba"
    received(start("vk_receiver", sender_name, str(out)), out, 97, 61, fmt)


def test_vulkan_to_gl_takes_the_gpu_ring(start, tmp_path, sender_name):
    sender = start("vk_sender", sender_name, "320", "200", FRAMES)
    sender.expect("ready")
    out = tmp_path / "frame.rgba"
    receiver = start("gl_peer", "receive", sender_name, str(out), "1.0")
    # The sender counts the OpenGL receiver among those that import its ring.
    sender.expect("gpu receivers 1")
    code, text = receiver.finish()
    assert code == 0, receiver.stderr()
    texels = read_texels(out, 320, 200)
    assert np.array_equal(texels, picture(320, 200, frame_number(texels)))


@pytest.mark.parametrize("fmt", ["rgba8", "rgba16f", "rgba32f"])
def test_gl_to_vulkan_takes_the_gpu_ring(start, tmp_path, sender_name, fmt):
    sender = start("gl_peer", "send", sender_name, "320", "200", fmt)
    sender.expect("ready")
    out = tmp_path / "frame.rgba"
    received(start("vk_receiver", sender_name, str(out)), out, 320, 200, fmt)


def test_vulkan_to_numpy_goes_through_memory(start, sender_name):
    sender = start("vk_sender", sender_name, "130", "70", FRAMES)
    sender.expect("ready")
    receiver = vemo.ImageReceiver(sender_name)
    deadline = time.monotonic() + 10
    got = None
    while got is None and time.monotonic() < deadline:
        got = receiver.receive()
        time.sleep(0.002)
    assert got is not None
    assert np.array_equal(got, picture(130, 70, frame_number(got)))


def test_numpy_to_vulkan_goes_through_memory(start, tmp_path, sender_name):
    out = tmp_path / "frame.rgba"
    receiver = start("vk_receiver", sender_name, str(out))
    with vemo.ImageSender(sender_name) as sender:
        deadline = time.monotonic() + 10
        while receiver.process.poll() is None and time.monotonic() < deadline:
            sender.send(picture(90, 33, 7))
            time.sleep(0.01)
    received(receiver, out, 90, 33, via="memory")


@pytest.mark.parametrize("side", ["sender", "receiver"])
def test_a_device_without_the_extensions_falls_back_to_memory(start, tmp_path, sender_name, side):
    plain = {"VEMO_VK_NO_EXTERNAL_MEMORY": "1"}
    sender = start("vk_sender", sender_name, "75", "40", FRAMES, env=plain if side == "sender" else None)
    sender.expect("ready")
    out = tmp_path / "frame.rgba"
    received(start("vk_receiver", sender_name, str(out), env=plain if side == "receiver" else None), out, 75, 40,
             via="memory")


def test_gpu_sharing_off_falls_back_to_memory(start, tmp_path, sender_name):
    sender = start("vk_sender", sender_name, "75", "40", FRAMES)
    sender.expect("ready")
    out = tmp_path / "frame.rgba"
    received(start("vk_receiver", sender_name, str(out), env={"SPOUT_GPU_SHARING": "0"}), out, 75, 40, via="memory")
