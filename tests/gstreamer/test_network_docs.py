"""Every code block of docs/network.md runs as written: the first block of
each pair on the sending machine, the second on the receiving one (network
namespaces, netns.py), and the receiving machine's `remote-camera` then shows
the sending machine's `camera`."""
from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from gst_support import REPO_ROOT, TextureReceiver, TextureSender
from test_vemo_bridge import HEIGHT, WIDTH, smooth_picture

from bench.hosts.netns import Lan, missing_tools

DOC = REPO_ROOT / "docs" / "network.md"
BLOCKS = re.findall(r"```sh\n(.*?)```", DOC.read_text(), re.S)

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or bool(missing_tools()),
                                reason=f"network namespaces need root and {', '.join(missing_tools()) or 'ip'}")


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
    processes = []
    try:
        with Lan(2, tmp_path, names=("studio-a",)) as lan:
            a, b = lan.hosts
            assert a.address == "10.77.0.2", "the document's address"
            for host, block, where in ((a, sending_block, dirs[0]), (b, receiving_block, dirs[1])):
                log = open(where / "out.log", "wb")
                # A session of its own: the block's shell and what it started
                # are ended together, by the group's id.
                processes.append(subprocess.Popen(host.command(["sh", "-e", "-c", block]), env=env, cwd=where,
                                                  stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
                log.close()
                if host is a and "serve" in block:  # announced before the other side looks
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and "serving camera" not in (where / "out.log").read_text():
                        sender.send(picture)
                        time.sleep(0.05)
            first = None
            deadline = time.monotonic() + 60
            while first is None and time.monotonic() < deadline:
                sender.send(picture)
                try:
                    first = receiver.next_picture(timeout=0.05)
                except AssertionError:
                    pass
            logs = "\n".join((d / "out.log").read_text() for d in dirs)
            assert first is not None, logs
            assert first.shape == picture.shape
            if pair == 0:  # vemo-senders --network listed the sending machine's camera
                listed = [line.split() for line in (dirs[1] / "out.log").read_text().splitlines()]
                assert ["camera", "studio-a", f"{WIDTH}x{HEIGHT}"] in [row[:3] for row in listed], logs
    finally:
        for process in processes:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for process in processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        sender.release()
        receiver.release()
