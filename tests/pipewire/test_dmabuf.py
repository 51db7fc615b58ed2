"""DMA-BUF negotiation, as far as a machine without a DMA-BUF exporter can
take it: a node whose exporter says it makes linear DMA-BUFs (the udmabuf
device named by VEMO_PIPEWIRE_UDMABUF, here /dev/null, which opens but
exports nothing) offers DMA-BUF first and memfds after. A consumer without
modifiers takes memfds; a consumer that takes linear DMA-BUFs (our own
receive) gets them offered, the export fails, and the link is renegotiated
to memfds. Every frame stays exact either way."""
from __future__ import annotations

import time

import frames
import vemo
from pw_support import Capture, vemo_node_name, wait_until

# What pw-dump calls SPA_FORMAT_VIDEO_modifier in a node's EnumFormat.
MODIFIER_KEY = "modifier"


def enum_formats(pipewire, node: str) -> list[dict]:
    for entry in pipewire.dump():
        if entry["type"].endswith("Node") and entry["props"].get("node.name") == node:
            return ((entry.get("info") or {}).get("params") or {}).get("EnumFormat") or []
    return []


def test_dmabuf_is_offered_first_and_pipewiresrc_gets_memfds(pipewire, env, sender, mirror, tmp_path):
    name, _ = sender("40x30")
    program = mirror("publish", name, environment={**env, "VEMO_PIPEWIRE_UDMABUF": "/dev/null"})
    node = wait_until(lambda: vemo_node_name(name) in pipewire.nodes() and vemo_node_name(name),
                      what="the node")
    offered = wait_until(lambda: enum_formats(pipewire, node), what="the node's formats")
    assert [MODIFIER_KEY in f for f in offered] == [True, False], offered
    capture = Capture(env, node, tmp_path / "frames")
    wait_until(lambda: len(capture.files()) >= 20, timeout=20, what="20 frames")
    capture.stop()
    numbers = [frames.check(f) for f in capture.frames([(40, 30)])]
    assert numbers == sorted(set(numbers)), numbers
    assert "DMA-BUF" not in program.output(), program.output()  # no export was tried


def test_a_failed_export_renegotiates_to_memfds(pipewire, env, sender, mirror):
    name, _ = sender("48x20")
    publisher = mirror("publish", name, environment={**env, "VEMO_PIPEWIRE_UDMABUF": "/dev/null"})
    node = wait_until(lambda: vemo_node_name(name) in pipewire.nodes() and vemo_node_name(name), what="the node")
    copy = name + " copy"
    receiver = mirror("receive", node, "--as", copy)
    numbers = []
    with vemo.ImageReceiver(copy) as received:
        deadline = time.monotonic() + 20
        while len(numbers) < 20 and time.monotonic() < deadline:
            image = received.receive(timeout=1.0)
            if image is not None and image.shape == (20, 48, 4):
                numbers.append(frames.check(image))
    assert len(numbers) == 20, (publisher.output(), receiver.output())
    assert numbers == sorted(numbers), numbers
    # The receiver took DMA-BUF first; the export could not be made.
    assert "cannot export a DMA-BUF" in publisher.output(), publisher.output()
    assert publisher.running() and receiver.running()
