"""Every code block of docs/network.md runs as written: the first block of
each pair on the sending machine, the second on the receiving one (network
namespaces, netns.py), and the receiving machine's `remote-camera` then shows
the sending machine's `camera`."""
from __future__ import annotations

import os
import re
import sys
import time
from pathlib import Path

import pytest
from bridge_support import HEIGHT, WIDTH, first_picture, needs_network_namespaces, smooth_picture
from gst_support import REPO_ROOT, TextureReceiver, TextureSender

from bench.hosts.netns import HostProcesses, Lan

DOC = REPO_ROOT / "docs" / "network.md"
BLOCKS = re.findall(r"```sh\n(.*?)```", DOC.read_text(), re.S)

pytestmark = needs_network_namespaces


def test_the_document_has_its_pairs_of_blocks():
    assert len(BLOCKS) == 4, BLOCKS


@pytest.mark.parametrize("pair", [0, 1], ids=["by-name", "by-address"])
def test_each_pair_of_blocks_carries_camera_to_the_other_machine(gl, gst_env, tmp_path, pair):
    sending_block, receiving_block = BLOCKS[2 * pair], BLOCKS[2 * pair + 1]
    # Each machine runs in a directory of its own (the blocks write
    # passphrase.txt there), with the repository's tools/ as in a checkout.
    env = {**gst_env, "PATH": f"{Path(sys.executable).parent}:{os.environ['PATH']}"}
    dirs = []
    for side in ("sending", "receiving"):
        (tmp_path / side).mkdir()
        (tmp_path / side / "tools").symlink_to(REPO_ROOT / "tools")
        dirs.append(tmp_path / side)
    sender = TextureSender(gl, "camera", WIDTH, HEIGHT)
    receiver = TextureReceiver(gl, "remote-camera")
    picture = smooth_picture(WIDTH, HEIGHT)
    # Each block's shell runs in a session of its own: it and what it started
    # are ended together.
    machines = HostProcesses(env, tmp_path)
    try:
        with Lan(2, tmp_path, names=("studio-a",)) as lan:
            a, b = lan.hosts
            assert a.address == "10.77.0.2", "the document's address"
            logs = []
            for host, block, where in ((a, sending_block, dirs[0]), (b, receiving_block, dirs[1])):
                _process, log = machines.start(host, "sh", "-e", "-c", block, cwd=where)
                logs.append(log)
                if host is a and "serve" in block:  # announced before the other side looks
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and "serving camera" not in log.read_text():
                        sender.send(picture)
                        time.sleep(0.05)
            first = first_picture(receiver, lambda: sender.send(picture))
            output = "\n".join(log.read_text() for log in logs)
            assert first is not None, output
            assert first.shape == picture.shape
            if pair == 0:  # vemo-senders --network listed the sending machine's camera
                listed = [line.split() for line in logs[1].read_text().splitlines()]
                assert ["camera", "studio-a", f"{WIDTH}x{HEIGHT}"] in [row[:3] for row in listed], output
    finally:
        machines.stop_all()
        sender.release()
        receiver.release()
