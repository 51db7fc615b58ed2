"""A process of its own for the waiting tests, driven through stdin and
stdout; no OpenGL in it.

    wait_peer.py send NAME
        A memory sender. Commands, one per line, each answered "ok":
          send N          an 8x8 RGBA frame filled with N % 256
          stream LAST SYNC_TIMEOUT RECEIVERS
                          waits until RECEIVERS frame-sync receivers joined,
                          then sends frames filled with 2..LAST, each with
                          that frame-sync bound (seconds)
          close           withdraws the sender
    wait_peer.py receive NAME
        Prints "waiting", then blocks in receive(timeout=None) and prints
        "interrupted" on KeyboardInterrupt.
"""
from __future__ import annotations

import sys
import time

import numpy as np
import vemo

SIZE = 8


def frame(fill: int) -> np.ndarray:
    return np.full((SIZE, SIZE, 4), fill % 256, np.uint8)


def send(name: str) -> None:
    sender = vemo.ImageSender(name)
    for line in sys.stdin:
        word, *args = line.split()
        if word == "send":
            sender.send(frame(int(args[0])))
        elif word == "stream":
            last, sync_timeout, receivers = int(args[0]), float(args[1]), int(args[2])
            give_up = time.monotonic() + 30
            while sender.frame_sync_receivers < receivers and time.monotonic() < give_up:
                time.sleep(0.001)
            for fill in range(2, last + 1):
                sender.send(frame(fill), sync_timeout=sync_timeout)
        elif word == "close":
            sender.close()
        print("ok", flush=True)


def receive(name: str) -> None:
    receiver = vemo.ImageReceiver(name)
    print("waiting", flush=True)
    try:
        receiver.receive(timeout=None)
    except KeyboardInterrupt:
        print("interrupted", flush=True)


if __name__ == "__main__":
    {"send": send, "receive": receive}[sys.argv[1]](sys.argv[2])
