#!/usr/bin/env python3
"""vemo-bridge: carries a vemo sender's frames to another machine, where they
become a vemo sender again, through GStreamer's own RTP elements.

    vemo-bridge send NAME --to HOST:PORT [--codec raw|h264] [--bitrate KBIT/S]
    vemo-bridge receive --port PORT --as NAME [--codec raw|h264] [--size WxH]
                        [--listen ADDRESS]

raw    RTP raw video (RFC 4175), RGBA, lossless; the receiver must be told the
       sender's size (--size), as raw RTP carries none. Needs the bandwidth of
       uncompressed video: for a LAN, not the Internet.
h264   x264enc tune=zerolatency; size and rate travel in the stream.

Both ends run gst-launch-1.0 with the vemo plugin's vemosrc / vemosink; nothing
of the transport is ours. --print-pipeline prints the command instead of
running it, to copy or adapt. RTP over UDP has no authentication: whoever can
reach the receiver's port can feed it frames, so --listen restricts the
address it binds (all interfaces by default).

Every value given is checked, then quoted for GStreamer's pipeline syntax,
and the command runs without a shell: a sender name cannot add elements.
"""
from __future__ import annotations

import argparse
import ipaddress
import os
import re
import shlex
import shutil
import sys
from collections.abc import Callable
from typing import TypeVar

MAX_NAME_BYTES = 255
PAYLOAD_TYPE = 96
JITTER_LATENCY_MS = 100
# Raw frames arrive as bursts of hundreds of packets: a large socket buffer
# keeps loopback and LAN links from dropping them.
RECEIVE_BUFFER_BYTES = 16 * 1024 * 1024
MAX_DIMENSION = 16384

_HOSTNAME = re.compile(r"^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       r"(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$")


class UsageError(ValueError):
    """A value on the command line that the bridge refuses, with why."""


def quoted(value: str) -> str:
    """A string as one double-quoted value of GStreamer's pipeline syntax."""
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def sender_name(text: str) -> str:
    if not text:
        raise UsageError("the sender name is empty")
    if len(text.encode("utf-8", "surrogateescape")) > MAX_NAME_BYTES:
        raise UsageError(f"the sender name is longer than {MAX_NAME_BYTES} bytes")
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        raise UsageError("the sender name contains a control character")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise UsageError("the sender name is not valid UTF-8") from None
    return text


def port(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= 65535:
        raise UsageError(f"{text!r} is not a port (1 to 65535)")
    return int(text)


def host(text: str) -> str:
    """An IP address or a DNS host name; IPv6 without brackets."""
    if text.startswith("[") and text.endswith("]"):
        text = text[1:-1]
        try:
            return str(ipaddress.IPv6Address(text))
        except ValueError:
            raise UsageError(f"{text!r} is not an IPv6 address") from None
    try:
        return str(ipaddress.ip_address(text))
    except ValueError:
        pass
    if _HOSTNAME.match(text):
        return text
    raise UsageError(f"{text!r} is not a host name or IP address")


def host_and_port(text: str) -> tuple[str, int]:
    where, colon, number = text.rpartition(":")
    if not colon or not where:
        raise UsageError(f"{text!r} is not HOST:PORT")
    if ":" in where and not where.startswith("["):
        raise UsageError(f"{text!r}: write an IPv6 address in brackets, as [ADDRESS]:PORT")
    return host(where), port(number)


def frame_size(text: str) -> tuple[int, int]:
    match = re.fullmatch(r"(\d+)x(\d+)", text)
    if not match:
        raise UsageError(f"{text!r} is not a size WIDTHxHEIGHT")
    width, height = int(match[1]), int(match[2])
    if not (1 <= width <= MAX_DIMENSION and 1 <= height <= MAX_DIMENSION):
        raise UsageError(f"{text!r}: width and height must be 1 to {MAX_DIMENSION}")
    return width, height


def bitrate(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= 2_048_000:
        raise UsageError(f"{text!r} is not a bit rate in kbit/s (1 to 2048000)")
    return int(text)


def rtp_caps(codec: str, size: tuple[int, int] | None) -> str:
    if codec == "h264":
        return (f"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                f"payload={PAYLOAD_TYPE}")
    if size is None:
        raise UsageError("raw video carries no size: give the sender's size with --size WxH")
    width, height = size
    return (f"application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=RGBA,"
            f"depth=(string)8,width=(string){width},height=(string){height},"
            f"colorimetry=SMPTE240M,payload={PAYLOAD_TYPE}")


def send_pipeline(name: str, to: tuple[str, int], codec: str, kbits: int) -> list[str]:
    """gst-launch-1.0's arguments: one token per argument."""
    where, number = to
    source = ["vemosrc", f"sender-name={quoted(name)}", "!"]
    if codec == "raw":
        encode = ["video/x-raw,format=RGBA", "!", "rtpvrawpay", f"pt={PAYLOAD_TYPE}", "!"]
    else:
        encode = ["videoconvert", "!", "video/x-raw,format=I420", "!",
                  "x264enc", "tune=zerolatency", "speed-preset=ultrafast", f"bitrate={kbits}",
                  "key-int-max=30", "!",
                  "rtph264pay", f"pt={PAYLOAD_TYPE}", "config-interval=-1", "!"]
    return [*source, *encode, "udpsink", f"host={quoted(where)}", f"port={number}", "sync=false"]


def receive_pipeline(listen: str, number: int, name: str, codec: str,
                     size: tuple[int, int] | None) -> list[str]:
    source = ["udpsrc", f"address={quoted(listen)}", f"port={number}",
              f"buffer-size={RECEIVE_BUFFER_BYTES}", f"caps={quoted(rtp_caps(codec, size))}", "!",
              "rtpjitterbuffer", f"latency={JITTER_LATENCY_MS}", "!"]
    if codec == "raw":
        decode = ["rtpvrawdepay", "!"]
    else:
        decode = ["rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "videoconvert", "!",
                  "video/x-raw,format=RGBA", "!"]
    return [*source, *decode, "vemosink", f"sender-name={quoted(name)}", "sync=false"]


T = TypeVar("T")


def _checked(parse: Callable[[str], T]) -> Callable[[str], T]:
    """An argparse type that reports a UsageError as a usage error."""
    def convert(text: str) -> T:
        try:
            return parse(text)
        except UsageError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    convert.__name__ = parse.__name__
    return convert


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="vemo-bridge", description=__doc__.split("\n\n")[0],
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = top.add_subparsers(dest="command", required=True)

    send = commands.add_parser("send", help="send a vemo sender's frames to a receiving bridge")
    send.add_argument("name", type=_checked(sender_name), metavar="NAME", help="the vemo sender to send")
    send.add_argument("--to", type=_checked(host_and_port), required=True, metavar="HOST:PORT")
    send.add_argument("--codec", choices=["raw", "h264"], default="raw")
    send.add_argument("--bitrate", type=_checked(bitrate), default=8000, metavar="KBIT/S",
                      help="H.264 bit rate (default 8000)")

    receive = commands.add_parser("receive", help="publish the frames a sending bridge sends")
    receive.add_argument("--port", type=_checked(port), required=True)
    receive.add_argument("--as", dest="name", type=_checked(sender_name), required=True, metavar="NAME",
                         help="the vemo sender name to publish under here")
    receive.add_argument("--codec", choices=["raw", "h264"], default="raw")
    receive.add_argument("--size", type=_checked(frame_size), metavar="WxH",
                         help="the sender's size (raw only, required there)")
    receive.add_argument("--listen", type=_checked(host), default="0.0.0.0", metavar="ADDRESS",
                         help="local address to receive on (default: all interfaces)")

    for command in (send, receive):
        command.add_argument("--print-pipeline", action="store_true",
                             help="print the gst-launch-1.0 command instead of running it")
    return top


def command_of(args: argparse.Namespace) -> list[str]:
    if args.command == "send":
        tokens = send_pipeline(args.name, args.to, args.codec, args.bitrate)
    else:
        if args.codec == "raw" and args.size is None:
            raise UsageError("raw video carries no size: give the sender's size with --size WxH")
        if args.codec == "h264" and args.size is not None:
            raise UsageError("--size is for raw video; H.264 carries its size")
        tokens = receive_pipeline(args.listen, args.port, args.name, args.codec, args.size)
    return ["gst-launch-1.0", "-e", *tokens]


def main(argv: list[str] | None = None) -> int:
    top = parser()
    args = top.parse_args(argv)
    try:
        command = command_of(args)
    except UsageError as error:
        top.error(str(error))
    if args.print_pipeline:
        print(shlex.join(command))
        return 0
    launcher = shutil.which(command[0])
    if launcher is None:
        print("vemo-bridge: gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools)", file=sys.stderr)
        return 1
    sys.stdout.flush()
    os.execv(launcher, command)  # no shell: each token is one argument
    return 1  # not reached: execv replaces this process or raises


if __name__ == "__main__":
    sys.exit(main())
