"""vemo-bridge between hosts: network namespaces on one bridge (netns.py),
with loss and delay, and senders found by name over DNS-SD.

The hosts share this machine's /dev/shm, as they share its registry
namespace: the test's own sender is published once and read by the sending
host's bridge, and the receiving host's bridge publishes under another name.
"""
from __future__ import annotations

import json
import subprocess
import sys
import time
import uuid
from pathlib import Path

import numpy as np
import pytest
import vemo
from bridge_support import (
    BRIDGE,
    HEIGHT,
    PASSPHRASE,
    WIDTH,
    BridgeHosts,
    first_picture,
    needs_network_namespaces,
    passphrase_file,
    psnr,
    smooth_picture,
)
from gst_support import TextureReceiver, TextureSender, wait_until

from bench.hosts.netns import Lan

pytestmark = needs_network_namespaces


@pytest.fixture
def hosts(gst_env, native_build, tmp_path):
    env = {**gst_env, "VEMO_PYTHON": sys.executable}
    tools = BridgeHosts(env, tmp_path)
    yield tools
    tools.stop_all()


def frames_published(vemo_senders: Path, name: str) -> int:
    listing = subprocess.run([str(vemo_senders), "--json"], capture_output=True, text=True, timeout=30, check=True)
    return next((row["frames_sent"] for row in json.loads(listing.stdout) if row["name"] == name), -1)


STAMP_BITS = 10
STAMP_ROWS = 16


def stamped(picture: np.ndarray, number: int) -> np.ndarray:
    """The picture with `number` in its top rows, one black or white block a
    bit, which survives H.264 where single pixels would not."""
    out = picture.copy()
    block = picture.shape[1] // STAMP_BITS
    for bit in range(STAMP_BITS):
        out[:STAMP_ROWS, bit * block:(bit + 1) * block, :3] = 255 if number >> bit & 1 else 0
    return out


def stamp_of(picture: np.ndarray) -> int:
    block = picture.shape[1] // STAMP_BITS
    centre = picture[4:STAMP_ROWS - 4, :, :3].astype(int)
    return sum(1 << bit for bit in range(STAMP_BITS)
               if centre[:, bit * block + 4:(bit + 1) * block - 4].mean() > 128)


def test_srt_between_hosts_keeps_the_picture_and_every_frame_through_loss_and_delay(
        gl, hosts, native_build, tmp_path):
    vemo_senders = native_build / "tools" / "vemo_senders" / "vemo-senders"
    source = "lan-src-" + uuid.uuid4().hex[:8]
    over_srt, over_rtp = "lan-srt-" + uuid.uuid4().hex[:8], "lan-rtp-" + uuid.uuid4().hex[:8]
    secret = str(passphrase_file(tmp_path))
    picture = smooth_picture(WIDTH, HEIGHT)
    sender = TextureSender(gl, source, WIDTH, HEIGHT)
    receiver = TextureReceiver(gl, over_srt)
    with Lan(2, tmp_path) as lan:
        a, b = lan.hosts
        # 2 % of packets lost into each host, 40 ms each way on B's link,
        # from the start: a link changed under a running stream would show
        # its change, not the stream's behaviour.
        a.lose(2)
        b.lose(2)
        b.delay(40)
        # SRT's latency: four round trips of the delayed link (2 x 40 ms) and room.
        srt = ["--transport", "srt", "--passphrase-file", secret, "--srt-latency", "400"]
        hosts.bridge(b, "receive", "--port", "9000", "--as", over_srt, *srt)
        hosts.bridge(a, "send", source, "--to", f"{b.address}:9000", *srt)
        hosts.bridge(b, "receive", "--port", "9002", "--listen", b.address, "--as", over_rtp)
        hosts.bridge(a, "send", source, "--to", f"{b.address}:9002")
        try:
            first = first_picture(receiver, lambda: sender.send(picture))
            assert first is not None, "no frame came across over SRT"
            for _ in range(10):  # the encoder settles within its first frames
                sender.send(picture)
                time.sleep(1 / 30)
            settled = receiver.next_picture(timeout=10)
            # Threshold: 30 dB is a faithful picture; a wrong colour order or a crop gives under 15.
            assert psnr(settled, picture) > 30, psnr(settled, picture)
            def rtp_arrived():
                sender.send(picture)
                return frames_published(vemo_senders, over_rtp) > 0
            wait_until(rtp_arrived, timeout=60, interval=1 / 15, what="raw RTP frames")

            # Frame sync: each bridged sender waits for the test to take a
            # frame before it publishes the next, so that the test misses none.
            readers = {name: vemo.ImageReceiver(name, frame_sync=True) for name in (over_srt, over_rtp)}
            count = 150
            seen: dict[str, set[int]] = {over_srt: set(), over_rtp: set()}
            next_send, sent = time.monotonic(), 0
            end = None
            # 15 frames a second, each stamped with its number; both bridged
            # senders are read as their frames come, until the SRT latency and
            # the delay have passed after the last.
            while end is None or time.monotonic() < end:
                # A live sender goes on sending: ten frames past the last
                # counted push its tail out of the muxer, which sends whole
                # 1316-byte messages only.
                if sent < count + 10 and time.monotonic() >= next_send:
                    sender.send(stamped(picture, sent))
                    sent += 1
                    next_send += 1 / 15
                    if sent == count + 10:
                        end = time.monotonic() + 2
                for name, reading in readers.items():
                    image = reading.receive()
                    if image is not None:
                        seen[name].add(stamp_of(image))
                time.sleep(0.002)
            for reading in readers.values():
                reading.close()
        finally:
            sender.release()
            receiver.release()
    # SRT resends what was lost within its latency: every frame. Raw RTP's
    # frames are ~55 packets each, so about two in three lose one and are gone.
    missing = sorted(set(range(count)) - seen[over_srt])
    assert not missing, (missing, sorted(seen[over_srt]), hosts.logs())
    assert len(seen[over_rtp] & set(range(count))) < count * 0.9, sorted(seen[over_rtp])


def test_a_sender_is_found_by_name_listed_received_and_gone_when_it_ends(gl, hosts, native_build, tmp_path):
    vemo_senders = str(native_build / "tools" / "vemo_senders" / "vemo-senders")
    source = "announced-" + uuid.uuid4().hex[:8]
    target, locked_out = "by-name-" + uuid.uuid4().hex[:8], "locked-" + uuid.uuid4().hex[:8]
    secret = str(passphrase_file(tmp_path))
    wrong = str(passphrase_file(tmp_path, "a different passphrase"))
    picture = smooth_picture(WIDTH, HEIGHT)
    sender = TextureSender(gl, source, WIDTH, HEIGHT)
    receiver = TextureReceiver(gl, target)
    try:
        sender.send(picture)
        with Lan(3, tmp_path) as lan:
            a, b, c = lan.hosts
            _serving, serve_log = hosts.bridge(a, "serve", source, "--passphrase-file", secret)
            wait_until(lambda: f"serving {source}" in serve_log.read_text(), timeout=30, what="serve to start")

            started = time.monotonic()
            listed = json.loads(hosts.run(c, vemo_senders, "--network", "--json").stdout)
            remote = [row for row in listed if row["name"] == source and row["host"] == a.name]
            assert time.monotonic() - started < 3, "the listing took longer than 3 s"
            assert remote and remote[0]["width"] == WIDTH and remote[0]["height"] == HEIGHT, listed
            assert remote[0]["transport"] == "srt" and remote[0]["codec"] == "h264"
            table = hosts.run(c, vemo_senders, "--network").stdout
            assert any(line.split()[:2] == [source, a.name] for line in table.splitlines()), table

            receiving, receive_log = hosts.bridge(b, "receive", f"{a.name}/{source}", "--as", target,
                                                   "--passphrase-file", secret)
            hosts.bridge(c, "receive", f"{a.address}/{source}", "--as", locked_out, "--passphrase-file", wrong)
            first = first_picture(receiver, lambda: sender.send(picture))
            assert first is not None, receive_log.read_text()
            assert first.shape == picture.shape
            assert f"{WIDTH}x{HEIGHT} h264 over srt" in receive_log.read_text()
            assert frames_published(Path(vemo_senders), locked_out) <= 0, "a wrong passphrase got frames"
            # Encoding starts with the first receiver; the one refused for
            # its passphrase is never counted.
            served = serve_log.read_text()
            assert served.index(f"serving {source}") < served.index(f"{source}: 1 receiver(s), encoding"), served
            assert "2 receiver(s)" not in served, served

            unknown = hosts.run(b, sys.executable, str(BRIDGE), "receive", f"{a.name}/no-such-sender",
                                "--as", "x", "--passphrase-file", secret, "--find-timeout", "1")
            assert unknown.returncode == 2
            assert "no sender 'no-such-sender' is announced by" in unknown.stderr
            assert source in unknown.stderr, "the message lists what is announced"

            # and stops with the last one (srtsink finds a caller gone as it
            # sends to it: the sender goes on sending, as a live one does).
            receiving.terminate()

            def stopped_encoding() -> bool:
                sender.send(picture)
                return f"{source}: 0 receiver(s), not encoding" in serve_log.read_text()
            wait_until(stopped_encoding, timeout=15, interval=0.05,
                       what="serve to stop encoding when its receiver left")

            sender.release()
            sender = None
            ended = time.monotonic()
            wait_until(lambda: not any(row["name"] == source for row in
                                       json.loads(hosts.run(c, vemo_senders, "--network", "--json").stdout)),
                       timeout=5, interval=0.1, what="the ended sender to leave the LAN's list")
            assert time.monotonic() - ended < 5
            assert PASSPHRASE not in serve_log.read_text() + receive_log.read_text()
    finally:
        if sender is not None:
            sender.release()
        receiver.release()
