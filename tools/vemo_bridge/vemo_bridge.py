#!/usr/bin/env python3
"""vemo-bridge: carries a vemo sender's frames to another machine, where they
become a vemo sender again, through GStreamer's own RTP and SRT elements.

    vemo-bridge send NAME --to HOST:PORT [--transport rtp|srt] [--codec raw|h264|h265]
    vemo-bridge send NAME --port PORT --transport srt ...       (SRT listener)
    vemo-bridge receive --port PORT --as NAME [--listen ADDRESS] ...
    vemo-bridge receive --from HOST:PORT --transport srt --as NAME ...  (SRT caller)
    vemo-bridge receive HOST/NAME --as NAME --passphrase-file FILE      (found on the LAN)
    vemo-bridge serve [NAME ...] --passphrase-file FILE

srt    H.264 or H.265 in MPEG-TS over SRT, encrypted with AES (32-byte keys by
       default) under a passphrase read from a file only its owner may read.
       A peer without the passphrase gets nothing. SRT resends lost packets
       within --srt-latency. Either side may be the caller, so either may sit
       behind NAT. ffmpeg, OBS and other SRT tools speak it.
rtp    RTP over UDP, for a trusted LAN only: it is neither authenticated nor
       encrypted, so whoever reaches the receiver's port can publish frames
       through it, and anyone on the path sees them. The receiver binds to
       loopback unless --listen names another address.
       raw: lossless RGBA in GStreamer's RTP payload, with the size and format
       in the stream; h264: x264enc tune=zerolatency.

serve announces senders over DNS-SD (service _vemo._udp) and streams each to
every receiver that calls, over SRT, encoding only while one is connected;
`receive HOST/NAME` finds one by name.

Pipelines run inside this process (libgstreamer through ctypes), so that the
passphrase reaches the SRT elements as a property and never a command line.
Every value given is checked, then quoted for GStreamer's pipeline syntax: a
sender name cannot add elements. --print-pipeline prints the equivalent
gst-launch-1.0 command, without the passphrase.
"""
from __future__ import annotations

import argparse
import ipaddress
import json
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import TypeVar

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vemo_bridge_gst  # noqa: E402

# The package's sender-name rule (the library's) and its announcements.
from vemo import _discovery  # noqa: E402

PAYLOAD_TYPE = 96
JITTER_LATENCY_MS = 100
# Raw frames arrive as bursts of hundreds of packets: a large socket buffer
# keeps loopback and LAN links from dropping them.
RECEIVE_BUFFER_BYTES = 16 * 1024 * 1024
MAX_DIMENSION = 16384
SRT_LATENCY_MS = 120
SRT_OVERHEAD_PERCENT = 25
SRT_KEY_LENGTHS = (16, 24, 32)
# libsrt's own bounds for a passphrase.
PASSPHRASE_CHARS = (10, 79)
FIND_SECONDS = 3.0

_HOSTNAME = re.compile(r"^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       r"(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$")


class UsageError(ValueError):
    """A value on the command line that the bridge refuses, with why."""


def quoted(value: str) -> str:
    """A string as one double-quoted value of GStreamer's pipeline syntax."""
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def sender_name(text: str) -> str:
    problem = _discovery.name_problem(text)
    if problem:
        raise UsageError(problem)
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


def host_and_name(text: str) -> tuple[str, str]:
    where, slash, name = text.partition("/")
    if not slash:
        raise UsageError(f"{text!r} is not HOST/NAME")
    return host(where), sender_name(name)


def bitrate(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= 2_048_000:
        raise UsageError(f"{text!r} is not a bit rate in kbit/s (1 to 2048000)")
    return int(text)


def latency(text: str) -> int:
    if not text.isdigit() or not 20 <= int(text) <= 10_000:
        raise UsageError(f"{text!r} is not an SRT latency in milliseconds (20 to 10000)")
    return int(text)


def overhead(text: str) -> int:
    if not text.isdigit() or not 5 <= int(text) <= 100:
        raise UsageError(f"{text!r} is not a share of bandwidth for resending, in percent (5 to 100)")
    return int(text)


def read_passphrase(path: str) -> str:
    """The passphrase in a file that only its owner can read. The text is
    never echoed: a message names the file, not its content."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        raise UsageError(f"the passphrase file {path}: {error.strerror}") from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise UsageError(f"the passphrase file {path} is not a regular file")
        if info.st_mode & 0o077:
            raise UsageError(f"the passphrase file {path} may be read by group or others "
                             f"(mode {stat.S_IMODE(info.st_mode):04o}): chmod 600 {path}")
        raw = os.read(fd, 4096)
    finally:
        os.close(fd)
    try:
        text = raw.decode("utf-8").removesuffix("\n").removesuffix("\r")
    except UnicodeDecodeError:
        raise UsageError(f"the passphrase in {path} is not UTF-8 text") from None
    low, high = PASSPHRASE_CHARS
    if not low <= len(text) <= high or any(ord(c) < 0x20 for c in text):
        raise UsageError(f"the passphrase in {path} must be one line of {low} to {high} characters")
    return text


@dataclass(frozen=True)
class Srt:
    """How one end of an SRT link connects; the passphrase is kept apart."""
    mode: str                 # "caller" or "listener"
    host: str                 # the peer (caller) or the local address (listener)
    port: int
    latency_ms: int = SRT_LATENCY_MS
    overhead_percent: int = SRT_OVERHEAD_PERCENT

    def uri(self) -> str:
        where = f"[{self.host}]" if ":" in self.host else self.host
        # tlpktdrop: a packet not resent within the latency is given up, so
        # that the picture stays live rather than stalling behind it.
        return (f"srt://{where}:{self.port}?mode={self.mode}&latency={self.latency_ms}"
                f"&oheadbw={self.overhead_percent}&tlpktdrop=1")


def encoder(codec: str, kbits: int) -> list[str]:
    if codec == "h265":
        # x265 refuses a stream without a frame rate, which a vemo sender
        # has not (frames come when they are sent); 30/1 steers its rate
        # control only, no frame is added or dropped.
        return ["videoconvert", "!", "video/x-raw,format=I420", "!",
                "capssetter", f"caps={quoted('video/x-raw,framerate=(fraction)30/1')}", "!",
                "x265enc", "name=encoder", "tune=zerolatency", "speed-preset=ultrafast", f"bitrate={kbits}",
                "key-int-max=30", "!", "h265parse", "config-interval=-1", "!"]
    return ["videoconvert", "!", "video/x-raw,format=I420", "!",
            "x264enc", "name=encoder", "tune=zerolatency", "speed-preset=ultrafast", f"bitrate={kbits}",
            "key-int-max=30", "!", "h264parse", "config-interval=-1", "!"]


def decoder(codec: str, to_rgba: bool = True) -> list[str]:
    """The decoder's tokens; with `to_rgba` False, the decoder's own YUV
    is left for vemosink, which converts it into the shared frame in the one
    copy it makes anyway (videoconvert only steps in for a YUV layout
    vemosink does not take)."""
    # The decoder is fixed by the command, never chosen by what arrives.
    parse, decode = ("h265parse", "avdec_h265") if codec == "h265" else ("h264parse", "avdec_h264")
    # Slice threads only: frame threads hold a frame per thread before the
    # first comes out, which is latency, and the last frames of a stream
    # would wait for ones that never come.
    convert = ["videoconvert", "!", "video/x-raw,format=RGBA", "!"] if to_rgba else ["videoconvert", "!"]
    return [parse, "!", decode, "thread-type=slice", "!", *convert]


def send_pipeline(name: str, transport: str, codec: str, kbits: int,
                  to: tuple[str, int] | None = None, srt: Srt | None = None,
                  wait_for_sender: bool = True, on_demand: bool = False) -> list[str]:
    """The pipeline's tokens, one per argument of gst-launch-1.0. With
    `on_demand`, a closed valve (`gate`) holds frames back from conversion
    and encoding until it is opened, when a receiver has called."""
    # vemosrc takes the newest frame each time it is asked: the queue lets
    # it go on reading while an encoder is busy, so no frame is passed over.
    # The closed gate still lets sticky events by: the end of stream, as the
    # sender ends, must reach srtsink for the stream and its announcement to end.
    gate = ["valve", "name=gate", "drop=true", "drop-mode=forward-sticky-events", "!"] if on_demand else []
    source = ["vemosrc", f"sender-name={quoted(name)}",
              f"wait-for-sender={'true' if wait_for_sender else 'false'}", "!", *gate, "queue",
              "max-size-buffers=8", "max-size-bytes=0", "max-size-time=0", "!"]
    if transport == "srt":
        assert srt is not None
        # alignment=7: SRT's 1316-byte messages of whole TS packets, as SRT
        # tools expect; but the muxer then holds a frame's last partial
        # message until the next frame. In-process, make_pipeline switches
        # `mux` to whole frames (join_buffer_lists) so each leaves at once;
        # alignment=7 stays for the printed gst-launch-1.0 command, which
        # cannot do that.
        return [*source, *encoder(codec, kbits), "mpegtsmux", "name=mux", "alignment=7", "!",
                "srtsink", "name=srt", f"uri={quoted(srt.uri())}", "wait-for-connection=false", "sync=false"]
    assert to is not None
    where, number = to
    if codec == "raw":
        # GStreamer's own payload carries the caps, resent each second, so
        # the receiver learns size and format from the stream.
        encode = ["video/x-raw,format=RGBA", "!", "rtpgstpay", f"pt={PAYLOAD_TYPE}", "config-interval=1", "!"]
    else:
        encode = [*encoder("h264", kbits), "rtph264pay", f"pt={PAYLOAD_TYPE}", "config-interval=-1", "!"]
    return [*source, *encode, "udpsink", f"host={quoted(where)}", f"port={number}", "sync=false"]


def rtp_caps(codec: str) -> str:
    if codec == "h264":
        return (f"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                f"payload={PAYLOAD_TYPE}")
    return f"application/x-rtp,media=application,clock-rate=90000,encoding-name=X-GST,payload={PAYLOAD_TYPE}"


def receive_pipeline(name: str, transport: str, codec: str, listen: str | None = None,
                     number: int | None = None, srt: Srt | None = None) -> list[str]:
    # qos=false: a sink's quality-of-service events make the decoder skip
    # frames it judges late, a fifth of them here even unsynced; the bridge
    # is to deliver every frame that arrives.
    sink = ["vemosink", "name=sink", f"sender-name={quoted(name)}", "sync=false", "qos=false"]
    if transport == "srt":
        assert srt is not None
        # tsdemux hands over one PES packet a buffer but says nothing of its
        # framing, so the parser would hold each frame until the next one
        # starts: a frame of latency, and the frames before a pause wait for
        # the frame after it. A PES packet holds one whole frame as mpegtsmux,
        # FFmpeg and OBS write MPEG-TS, so the parser is told so.
        framed = ["capssetter", f"caps={quoted(f'video/x-{codec},alignment=au')}", "!"]
        return ["srtsrc", "name=srt", f"uri={quoted(srt.uri())}", "!", "tsdemux", "latency=0", "!",
                *framed, *decoder(codec, to_rgba=False), *sink]
    assert listen is not None and number is not None
    # reuse=false: a port another program holds is an error, not shared.
    source = ["udpsrc", f"address={quoted(listen)}", f"port={number}", "reuse=false",
              f"buffer-size={RECEIVE_BUFFER_BYTES}", f"caps={quoted(rtp_caps(codec))}", "!",
              "rtpjitterbuffer", f"latency={JITTER_LATENCY_MS}", "!"]
    if codec == "raw":
        # What the stream's caps may say is bounded here: RGBA, a size the
        # library takes. Each frame's length is checked against them too.
        decode = ["rtpgstdepay", "!",
                  f"video/x-raw,format=RGBA,width=[1,{MAX_DIMENSION}],height=[1,{MAX_DIMENSION}]", "!"]
    else:
        decode = ["rtph264depay", "!", *decoder("h264", to_rgba=False)]
    return [*source, *decode, *sink]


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


def _srt_options(command: argparse.ArgumentParser) -> None:
    command.add_argument("--passphrase-file", metavar="FILE",
                         help="SRT: the file holding the passphrase (10 to 79 characters); "
                              "only its owner may read it (chmod 600)")
    command.add_argument("--key-length", type=int, choices=SRT_KEY_LENGTHS, default=32,
                         help="SRT: AES key length in bytes (default 32)")
    command.add_argument("--srt-latency", type=_checked(latency), default=SRT_LATENCY_MS, metavar="MS",
                         help=f"SRT: how long lost packets may be resent before a frame is due "
                              f"(default {SRT_LATENCY_MS}; both ends use the larger)")
    command.add_argument("--srt-overhead", type=_checked(overhead), default=SRT_OVERHEAD_PERCENT,
                         metavar="PERCENT", help="SRT: bandwidth for resending lost packets, over the "
                                                 f"stream's (default {SRT_OVERHEAD_PERCENT})")


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="vemo-bridge", description=__doc__.split("\n\n")[0],
                                  epilog="\n\n".join(__doc__.split("\n\n")[1:]),
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = top.add_subparsers(dest="command", required=True)

    send = commands.add_parser("send", help="send a vemo sender's frames to a receiving bridge")
    send.add_argument("name", type=_checked(sender_name), metavar="NAME", help="the vemo sender to send")
    send.add_argument("--to", type=_checked(host_and_port), metavar="HOST:PORT",
                      help="the receiver to send to (RTP; SRT caller)")
    send.add_argument("--port", type=_checked(port), help="SRT listener: wait for a receiver on this port")
    send.add_argument("--listen", type=_checked(host), default="0.0.0.0", metavar="ADDRESS",
                      help="SRT listener: the local address (default: all; the stream is encrypted)")
    send.add_argument("--transport", choices=["rtp", "srt"], default="rtp")
    send.add_argument("--codec", choices=["raw", "h264", "h265"], default=None,
                      help="raw (RTP only, the default there), h264 (SRT's default) or h265 (SRT only)")
    send.add_argument("--bitrate", type=_checked(bitrate), default=8000, metavar="KBIT/S",
                      help="H.264/H.265 bit rate (default 8000)")
    _srt_options(send)

    receive = commands.add_parser("receive", help="publish the frames a sending bridge sends")
    receive.add_argument("source", nargs="?", type=_checked(host_and_name), metavar="HOST/NAME",
                         help="a sender announced on the LAN (by `serve`): connects by name over SRT")
    receive.add_argument("--port", type=_checked(port), help="receive on this local port")
    receive.add_argument("--from", dest="peer", type=_checked(host_and_port), metavar="HOST:PORT",
                         help="SRT caller: connect to a sending bridge that listens")
    receive.add_argument("--as", dest="name", type=_checked(sender_name), required=True, metavar="NAME",
                         help="the vemo sender name to publish under here")
    receive.add_argument("--transport", choices=["rtp", "srt"], default="rtp")
    receive.add_argument("--codec", choices=["raw", "h264", "h265"], default=None)
    receive.add_argument("--listen", type=_checked(host), default=None, metavar="ADDRESS",
                         help="local address to receive on (RTP default: 127.0.0.1, loopback only, "
                              "as RTP is unauthenticated; SRT default: all interfaces)")
    # Once required for raw video; kept so that old command lines get a reason.
    receive.add_argument("--size", help=argparse.SUPPRESS)
    receive.add_argument("--find-timeout", type=float, default=FIND_SECONDS, metavar="SECONDS",
                         help=f"HOST/NAME: how long to look for the sender (default {FIND_SECONDS:g})")
    _srt_options(receive)

    serve = commands.add_parser("serve", help="announce this machine's senders on the LAN and stream "
                                              "each over SRT to every receiver that calls")
    serve.add_argument("names", nargs="*", type=_checked(sender_name), metavar="NAME",
                       help="the senders to announce (default: every live sender, as they come)")
    serve.add_argument("--listen", type=_checked(host), default="0.0.0.0", metavar="ADDRESS",
                       help="local address of the SRT listeners (default: all interfaces)")
    serve.add_argument("--codec", choices=["h264", "h265"], default="h264")
    serve.add_argument("--bitrate", type=_checked(bitrate), default=8000, metavar="KBIT/S")
    _srt_options(serve)

    for command in (send, receive):
        command.add_argument("--print-pipeline", action="store_true",
                             help="print the gst-launch-1.0 command (without the passphrase) instead of running it")
    return top


@dataclass
class Plan:
    """What one bridge end runs: the pipeline and what is set in-process."""
    tokens: list[str]
    passphrase_file: str | None = None
    key_length: int = 32
    listener: bool = False
    raw_receiver: bool = False


def _codec(args: argparse.Namespace) -> str:
    codec = args.codec or ("h264" if args.transport == "srt" else "raw")
    if args.transport == "srt" and codec == "raw":
        raise UsageError("SRT carries MPEG-TS, which has no raw video: use --codec h264 or h265")
    if args.transport == "rtp" and codec == "h265":
        raise UsageError("H.265 travels over SRT only: add --transport srt")
    return codec


def _srt_checks(args: argparse.Namespace) -> None:
    if args.transport == "srt" and not args.passphrase_file:
        raise UsageError("SRT here is always encrypted: give --passphrase-file FILE")
    if args.transport == "rtp" and args.passphrase_file:
        raise UsageError("RTP cannot be encrypted: --passphrase-file is for --transport srt")


def plan_of(args: argparse.Namespace) -> Plan:
    if args.command == "send":
        codec = _codec(args)
        _srt_checks(args)
        if args.transport == "rtp":
            if args.to is None or args.port is not None:
                raise UsageError("RTP sends to a receiver: give --to HOST:PORT")
            return Plan(send_pipeline(args.name, "rtp", codec, args.bitrate, to=args.to))
        if (args.to is None) == (args.port is None):
            raise UsageError("give --to HOST:PORT (call a receiver) or --port PORT (wait for one)")
        if args.to is not None:
            srt = Srt("caller", *args.to, args.srt_latency, args.srt_overhead)
        else:
            srt = Srt("listener", args.listen, args.port, args.srt_latency, args.srt_overhead)
        return Plan(send_pipeline(args.name, "srt", codec, args.bitrate, srt=srt),
                    args.passphrase_file, args.key_length, listener=srt.mode == "listener")
    # receive
    if args.size is not None:
        raise UsageError("the size comes from the stream (or the announcement): leave out --size")
    if args.source is not None:
        raise UsageError("internal: a HOST/NAME source is resolved before planning")
    codec = _codec(args)
    _srt_checks(args)
    if args.transport == "rtp":
        if args.port is None or args.peer is not None:
            raise UsageError("RTP receives on a local port: give --port PORT")
        listen = args.listen or "127.0.0.1"
        return Plan(receive_pipeline(args.name, "rtp", codec, listen=listen, number=args.port),
                    raw_receiver=codec == "raw")
    if (args.port is None) == (args.peer is None):
        raise UsageError("give --port PORT (wait for a sender) or --from HOST:PORT (call one)")
    if args.peer is not None:
        srt = Srt("caller", *args.peer, args.srt_latency, args.srt_overhead)
    else:
        srt = Srt("listener", args.listen or "0.0.0.0", args.port, args.srt_latency, args.srt_overhead)
    return Plan(receive_pipeline(args.name, "srt", codec, srt=srt), args.passphrase_file, args.key_length,
                listener=srt.mode == "listener")


class Reporter:
    """Messages to stderr, each distinct one at most every few seconds: SRT
    repeats its warnings at every reconnection attempt."""

    def __init__(self, every_s: float = 5.0):
        self._last: dict[str, float] = {}
        self._every = every_s
        self._lock = threading.Lock()

    def __call__(self, text: str) -> None:
        now = time.monotonic()
        with self._lock:
            if now - self._last.get(text, -1e9) < self._every:
                return
            self._last[text] = now
        print(f"vemo-bridge: {text}", file=sys.stderr, flush=True)


def explain(text: str) -> str:
    """GStreamer's words, with what they mean for the bridge's user."""
    if "Incorrect passphrase" in text or "Password required or unexpected" in text:
        return text + " (the two ends must use the same passphrase file; no frames pass until they do)"
    return text


def make_pipeline(plan: Plan, report: Callable[[str], None]) -> vemo_bridge_gst.Pipeline:
    pipeline = vemo_bridge_gst.Pipeline(plan.tokens)
    if plan.passphrase_file is not None:
        srt = pipeline.element("srt")
        vemo_bridge_gst.set_string(srt, "passphrase", read_passphrase(plan.passphrase_file))
        vemo_bridge_gst.set_int(srt, "pbkeylen", plan.key_length)
    if plan.raw_receiver:
        pipeline.check_frame_sizes("sink", 4, report)
    if "name=mux" in plan.tokens:
        vemo_bridge_gst.set_int(pipeline.element("mux"), "alignment", 0)
        pipeline.join_buffer_lists("mux")
    return pipeline


def _stop_on_signals(stop: Callable[[], None]) -> None:
    def handler(_signum, _frame):
        stop()
    signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGTERM, handler)


def run_plan(plan: Plan) -> int:
    report = Reporter()
    try:
        pipeline = make_pipeline(plan, report)
    except (vemo_bridge_gst.GstUnavailable, vemo_bridge_gst.PipelineError) as error:
        print(f"vemo-bridge: {error}", file=sys.stderr)
        return 1
    _stop_on_signals(pipeline.stop)
    try:
        pipeline.run(on_warning=lambda text: report(explain(text)))
    except vemo_bridge_gst.PipelineError as error:
        print(f"vemo-bridge: {explain(str(error))}", file=sys.stderr)
        return 1
    finally:
        pipeline.close()
    return 0


def resolve(args: argparse.Namespace) -> None:
    """Turns `receive HOST/NAME` into an SRT caller to what HOST announces."""
    where, name = args.source
    if args.port is not None or args.peer is not None:
        raise UsageError("HOST/NAME finds the sender's address and port: leave out --port and --from")
    found = _discovery.find(where, name, args.find_timeout)
    if found is None:
        others = ", ".join(f"{a.host}/{a.name}" for a in _discovery.browse(0.5)) or "none"
        raise UsageError(f"no sender {name!r} is announced by {where} on the LAN "
                         f"(looked for {args.find_timeout:g} s; announced: {others})")
    print(f"vemo-bridge: {where}/{name} is {found.width}x{found.height} {found.codec} over {found.transport} "
          f"at {found.addresses[0]}:{found.port}", file=sys.stderr, flush=True)
    args.source, args.transport, args.codec = None, found.transport, found.codec
    args.peer = (found.addresses[0], found.port)


# serve -----------------------------------------------------------------------

def _vemo_senders_tool() -> str | None:
    beside = Path(sys.executable).parent / "vemo-senders"
    return str(beside) if beside.exists() else shutil.which("vemo-senders")


def live_senders() -> dict[str, dict]:
    """This machine's live senders by name, as vemo-senders --json lists them."""
    tool = _vemo_senders_tool()
    if tool is None:
        raise UsageError("serve needs vemo-senders, installed with the vemo package")
    listing = subprocess.run([tool, "--json"], capture_output=True, text=True, timeout=10, check=True)
    return {row["name"]: row for row in json.loads(listing.stdout)}


def _free_udp_port(address: str) -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


class Server:
    """One SRT listener per announced sender; a sender's stream ends with it,
    and its announcement is withdrawn then."""

    def __init__(self, args: argparse.Namespace):
        self._discovery = _discovery
        self.args = args
        self.report = Reporter()
        self.announcer = _discovery.Announcer()
        self.addresses = (_discovery.local_addresses() if args.listen == "0.0.0.0" else [args.listen])
        self.running: dict[str, vemo_bridge_gst.Pipeline] = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    def start(self, name: str, row: dict) -> None:
        args = self.args
        number = _free_udp_port(args.listen)
        srt = Srt("listener", args.listen, number, args.srt_latency, args.srt_overhead)
        txt = self._discovery.txt_record(name, int(row["width"]), int(row["height"]), str(row["format"]),
                                         args.codec, "srt", number)
        plan = Plan(send_pipeline(name, "srt", args.codec, args.bitrate, srt=srt, wait_for_sender=False,
                                  on_demand=True),
                    args.passphrase_file, args.key_length, listener=True)
        pipeline = make_pipeline(plan, self.report)
        self._encode_on_demand(name, pipeline)
        with self.lock:
            self.running[name] = pipeline
        threading.Thread(target=self._run, args=(name, pipeline), daemon=True).start()
        self.announcer.announce(name, self.addresses, number, txt)
        print(f"vemo-bridge: serving {name} on port {number}; encoding while a receiver is connected",
              file=sys.stderr, flush=True)

    def _encode_on_demand(self, name: str, pipeline: vemo_bridge_gst.Pipeline) -> None:
        """Frames are converted and encoded only while a receiver is connected:
        an announced sender nobody watches costs its reading, not an encoder's
        work. Each receiver that comes gets a key frame at once."""
        callers = [0]
        lock = threading.Lock()
        gate = pipeline.element("gate")

        def added() -> None:
            with lock:
                callers[0] += 1
                count = callers[0]
                vemo_bridge_gst.set_int(gate, "drop", 0)
            pipeline.request_key_frame("encoder")
            print(f"vemo-bridge: {name}: {count} receiver(s), encoding", file=sys.stderr, flush=True)

        def removed() -> None:
            with lock:
                callers[0] = max(0, callers[0] - 1)
                count = callers[0]
                if count == 0:
                    vemo_bridge_gst.set_int(gate, "drop", 1)
            state = "encoding" if count else "not encoding"
            print(f"vemo-bridge: {name}: {count} receiver(s), {state}", file=sys.stderr, flush=True)
        pipeline.on_callers("srt", added, removed)

    def _run(self, name: str, pipeline: vemo_bridge_gst.Pipeline) -> None:
        try:
            pipeline.run(on_warning=lambda text: self.report(explain(text)))
        except vemo_bridge_gst.PipelineError as error:
            self.report(f"{name}: {explain(str(error))}")
        finally:
            self.announcer.withdraw(name)
            with self.lock:
                self.running.pop(name, None)
            pipeline.close()
            print(f"vemo-bridge: {name} ended, no longer announced", file=sys.stderr, flush=True)

    def stop(self) -> None:
        self.stopping.set()
        with self.lock:
            for pipeline in self.running.values():
                pipeline.stop()

    def serve(self) -> int:
        wanted = list(self.args.names)
        started: set[str] = set()
        while not self.stopping.is_set():
            live = live_senders()
            with self.lock:
                running = set(self.running)
            for name, row in live.items():
                if (not wanted or name in wanted) and name not in running and name not in started:
                    self.start(name, row)
                    started.add(name)
            # A sender that ended and came back is served again.
            started &= set(live) | running
            missing = [n for n in wanted if n not in live and n not in running]
            if missing and not started:
                self.report(f"waiting for {', '.join(missing)} to send")
            self.stopping.wait(1.0)
        deadline = time.monotonic() + 3
        while self.running and time.monotonic() < deadline:
            time.sleep(0.05)
        self.announcer.close()
        return 0


def run_serve(args: argparse.Namespace) -> int:
    if not args.passphrase_file:
        raise UsageError("serve streams over SRT, always encrypted: give --passphrase-file FILE")
    read_passphrase(args.passphrase_file)  # refused now rather than at the first sender
    server = Server(args)
    _stop_on_signals(server.stop)
    return server.serve()


def main(argv: list[str] | None = None) -> int:
    top = parser()
    args = top.parse_args(argv)
    try:
        if args.command == "serve":
            return run_serve(args)
        if args.source is not None if args.command == "receive" else False:
            resolve(args)
        plan = plan_of(args)
        if plan.passphrase_file is not None and not args.print_pipeline:
            read_passphrase(plan.passphrase_file)
    except UsageError as error:
        top.error(str(error))
    if args.print_pipeline:
        print(shlex.join(["gst-launch-1.0", "-e", *plan.tokens]))
        if plan.passphrase_file is not None:
            print("vemo-bridge: the passphrase is not printed; the bridge sets it on the SRT element itself",
                  file=sys.stderr)
        return 0
    sys.stdout.flush()
    return run_plan(plan)


if __name__ == "__main__":
    sys.exit(main())
