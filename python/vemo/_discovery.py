"""vemo senders announced on the LAN over DNS-SD (mDNS), with zeroconf.

One place for what an announcement holds: the service type, the TXT keys and
how a record from the network is checked. Everything read from the network is
untrusted: a record that fails any check is left out, never half used.
"""
from __future__ import annotations

import hashlib
import ipaddress
import re
import socket
import time
from dataclasses import dataclass
from typing import Any

from vemo import _checks, _native

SERVICE_TYPE = "_vemo._udp.local."
MAX_SIDE = _checks.MAX_SIDE
CODECS = ("h264", "h265")
TRANSPORTS = ("srt",)
# A TXT string holds at most 255 bytes, key and '=' included.
_TXT_LIMIT = 255


class DiscoveryUnavailable(RuntimeError):
    """The zeroconf package is not installed."""


def _zeroconf() -> Any:
    try:
        import zeroconf
    except ImportError:
        raise DiscoveryUnavailable("finding senders on the LAN needs the zeroconf package "
                                   "(pip install zeroconf; scripts/setup.sh installs it)") from None
    return zeroconf


@dataclass(frozen=True)
class Announced:
    """A sender that another machine (or this one) announces."""
    host: str           # the announcing machine's name, without ".local."
    addresses: tuple[str, ...]
    port: int
    name: str
    width: int
    height: int
    format: str
    codec: str
    transport: str

    def as_json(self) -> dict[str, object]:
        return {"name": self.name, "host": self.host, "addresses": list(self.addresses), "port": self.port,
                "width": self.width, "height": self.height, "format": self.format, "codec": self.codec,
                "transport": self.transport}


def name_problem(name: str) -> str | None:
    """Why a sender name cannot be used, or None: the library's rule, and
    no control character, since the name travels to other machines and
    into pipeline text."""
    status, _ = _checks.name_status(name)
    if status == _native.STATUS_NAME_EMPTY:
        return "the sender name is empty"
    if status == _native.STATUS_NAME_TOO_LONG:
        return f"the sender name is longer than {_native.MAX_NAME_BYTES} bytes"
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in name):
        return "the sender name contains a control character"
    if status != _native.STATUS_OK:
        return "the sender name is not valid UTF-8"
    return None


def txt_record(name: str, width: int, height: int, fmt: str, codec: str, transport: str,
               port: int) -> dict[str, str]:
    record = {"name": name, "size": f"{width}x{height}", "format": fmt, "codec": codec,
              "transport": transport, "port": str(port)}
    for key, value in record.items():
        if len(key) + 1 + len(value.encode()) > _TXT_LIMIT:
            raise ValueError(f"the sender name is too long to announce: at most {_TXT_LIMIT - 5} bytes")
    return record


def _instance(host: str, name: str) -> str:
    # A DNS label holds 63 bytes and a sender name 255: the instance is a
    # digest, the name travels in the TXT record.
    return "vemo-" + hashlib.sha256(f"{host}\0{name}".encode()).hexdigest()[:16] + "." + SERVICE_TYPE


def parse(server: str | None, addresses: list[str], port: int,
          properties: dict[bytes, bytes | None]) -> Announced | None:
    """An announcement from the network, checked; None if anything is wrong."""
    def text(key: str) -> str | None:
        value = properties.get(key.encode())
        if value is None:
            return None
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError:
            return None
    name, size, fmt = text("name"), text("size"), text("format")
    codec, transport = text("codec"), text("transport")
    if name is None or name_problem(name) or size is None or fmt is None:
        return None
    match = re.fullmatch(r"([1-9][0-9]{0,4})x([1-9][0-9]{0,4})", size)
    if not match or int(match[1]) > MAX_SIDE or int(match[2]) > MAX_SIDE:
        return None
    if codec not in CODECS or transport not in TRANSPORTS or not re.fullmatch(r"[A-Za-z0-9_]{1,16}", fmt):
        return None
    if not 1 <= port <= 65535 or not addresses or server is None:
        return None
    host = server.removesuffix(".").removesuffix(".local")
    if not re.fullmatch(r"[A-Za-z0-9-]{1,63}", host):
        return None
    return Announced(host, tuple(addresses), port, name, int(match[1]), int(match[2]), fmt, codec, transport)


def local_addresses() -> list[str]:
    """This machine's IPv4 addresses other than loopback, to announce."""
    import ifaddr  # a dependency of zeroconf
    found: list[str] = []
    for adapter in ifaddr.get_adapters():
        for ip in adapter.ips:
            if ip.is_IPv4 and isinstance(ip.ip, str) and not ipaddress.IPv4Address(ip.ip).is_loopback:
                found.append(ip.ip)
    return found


class Announcer:
    """Announces senders of this machine until closed; closing says goodbye,
    so that browsers drop them at once rather than at the records' expiry."""

    def __init__(self) -> None:
        zeroconf = _zeroconf()
        self._zc = zeroconf.Zeroconf(ip_version=zeroconf.IPVersion.V4Only)
        self._module = zeroconf
        self._infos: dict[str, Any] = {}
        self.host = socket.gethostname().split(".")[0]

    def announce(self, name: str, addresses: list[str], port: int, txt: dict[str, str]) -> None:
        info = self._module.ServiceInfo(
            SERVICE_TYPE, _instance(self.host, name), port=port, properties=txt,
            server=f"{self.host}.local.", addresses=[socket.inet_aton(a) for a in addresses])
        self._zc.register_service(info, allow_name_change=False)
        self._infos[name] = info

    def withdraw(self, name: str) -> None:
        info = self._infos.pop(name, None)
        if info is not None:
            self._zc.unregister_service(info)

    def close(self) -> None:
        for name in list(self._infos):
            self.withdraw(name)
        self._zc.close()


def browse(seconds: float, until=None) -> list[Announced]:
    """The senders announced on the LAN, gathered for up to `seconds`;
    `until(found)` returning True ends the wait early."""
    zeroconf = _zeroconf()
    zc = zeroconf.Zeroconf(ip_version=zeroconf.IPVersion.V4Only)
    names: set[str] = set()

    class Listener(zeroconf.ServiceListener):  # type: ignore[name-defined]
        def add_service(self, _zc, _type, name):
            names.add(name)

        def update_service(self, _zc, _type, name):
            names.add(name)

        def remove_service(self, _zc, _type, name):
            names.discard(name)

    found: dict[str, Announced] = {}
    browser = zeroconf.ServiceBrowser(zc, SERVICE_TYPE, Listener())
    try:
        deadline = time.monotonic() + seconds
        while True:
            for instance in list(names):
                if instance in found:
                    continue
                info = zeroconf.ServiceInfo(SERVICE_TYPE, instance)
                if not info.request(zc, 300):
                    continue
                announced = parse(info.server, info.parsed_addresses(zeroconf.IPVersion.V4Only),
                                  info.port or 0, info.properties or {})
                if announced is not None:
                    found[instance] = announced
            for instance in list(found):
                if instance not in names:
                    del found[instance]
            if until is not None and until(list(found.values())):
                break
            if time.monotonic() >= deadline:
                break
            time.sleep(0.1)
    finally:
        browser.cancel()
        zc.close()
    return sorted(found.values(), key=lambda a: (a.host, a.name))


def find(host: str, name: str, seconds: float) -> Announced | None:
    """The sender NAME that HOST (its name or one of its addresses) announces."""
    def matches(a: Announced) -> bool:
        return a.name == name and (a.host.lower() == host.lower().removesuffix(".local") or host in a.addresses)
    found = browse(seconds, until=lambda all_: any(matches(a) for a in all_))
    return next((a for a in found if matches(a)), None)


# vemo-senders --network runs this: python -m vemo._discovery --tool PATH [--json]

def _local_rows(tool: str) -> list[dict[str, Any]]:
    import json
    import subprocess
    listing = subprocess.run([tool, "--json"], capture_output=True, text=True, timeout=30, check=True)
    rows: list[dict[str, Any]] = json.loads(listing.stdout)
    return rows


def _table(rows: list[dict[str, Any]]) -> str:
    def cell(value: object) -> str:
        # Names come from other machines: no control character reaches the terminal.
        return "".join(c if c.isprintable() else "\ufffd" for c in str(value))
    header = ["NAME", "HOST", "SIZE", "FORMAT", "TRANSPORT", "CODEC"]
    body = [[cell(r["name"]), cell(r["host"]), f'{r["width"]}x{r["height"]}', cell(r["format"]),
             cell(r["transport"]), cell(r.get("codec") or "-")] for r in rows]
    widths = [max(len(line[i]) for line in [header, *body]) for i in range(len(header))]
    lines = ["  ".join(c.ljust(w) for c, w in zip(line, widths, strict=True)).rstrip() for line in [header, *body]]
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    import argparse
    import json
    import sys
    arguments = argparse.ArgumentParser(prog="vemo-senders --network")
    arguments.add_argument("--tool", required=True, help="vemo-senders itself, for this machine's senders")
    arguments.add_argument("--json", action="store_true")
    arguments.add_argument("--seconds", type=float, default=1.5, help="how long to listen for announcements")
    args = arguments.parse_args(argv)
    rows: list[dict[str, Any]] = [
        {**row, "host": "local", "transport": "shared memory", "codec": None} for row in _local_rows(args.tool)]
    try:
        remote = browse(args.seconds)
    except DiscoveryUnavailable as error:
        print(f"vemo-senders: {error}", file=sys.stderr)
        return 1
    rows += [a.as_json() for a in remote]
    sys.stdout.write(json.dumps(rows) + "\n" if args.json else _table(rows))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
