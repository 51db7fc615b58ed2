"""Senders and receivers in PID namespaces of their own that share /dev/shm,
as a container started with --ipc=host does: `unshare --pid --fork
--mount-proc` gives the other side its own pids and its own /proc, where
the pid a registry entry holds names nothing or another process."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest
import vemo

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="a PID namespace of its own needs root")

UNSHARE = shutil.which("unshare")

RECEIVE = """
import sys, vemo
receiver = vemo.ImageReceiver(sys.argv[1])
frame = None
for _ in range(100):
    frame = receiver.receive(timeout=0.05)
    if frame is not None:
        break
print(-1 if frame is None else int(frame.sum()), receiver.frame_number if frame is not None else 0)
"""

SEND = """
import sys, time, numpy, vemo
with vemo.ImageSender(sys.argv[1]) as sender:
    image = numpy.full((24, 32, 4), int(sys.argv[2]), numpy.uint8)
    sender.send(image)
    print("sent", flush=True)
    sys.stdin.read()  # until the test lets go
"""


def in_own_pid_namespace(*arguments: str) -> list[str]:
    assert UNSHARE, "unshare comes with util-linux, an essential package"
    return [UNSHARE, "--pid", "--fork", "--mount-proc", sys.executable, *arguments]


def test_a_receiver_in_its_own_pid_namespace_receives_a_sender_outside():
    image = np.full((24, 32, 4), 7, np.uint8)
    with vemo.ImageSender("host camera") as sender:
        sender.send(image)
        done = subprocess.run(in_own_pid_namespace("-c", RECEIVE, "host camera"),
                              capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    total, frame_number = done.stdout.split()
    assert int(total) == int(image.sum())
    assert int(frame_number) == 1


def test_a_sender_in_its_own_pid_namespace_is_received_outside():
    inside = subprocess.Popen(in_own_pid_namespace("-c", SEND, "contained camera", "9"),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert inside.stdout.readline().strip() == "sent", inside.stderr.read()
        receiver = vemo.ImageReceiver("contained camera")
        frame = None
        deadline = time.monotonic() + 10
        while frame is None and time.monotonic() < deadline:
            frame = receiver.receive(timeout=0.05)
        assert frame is not None, "the sender's frames were not reached"
        assert int(frame.sum()) == 9 * 24 * 32 * 4
    finally:
        inside.stdin.close()
        inside.wait(20)
    assert inside.returncode == 0, inside.stderr.read()
