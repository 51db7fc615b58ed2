"""Hosts for the bridge's network tests: network namespaces on one Linux
bridge, made by the test and always removed by it.

Each host is a namespace with an `eth0` (10.77.0.N/24) whose other end sits on
the bridge, inside a namespace of its own (the switch), so that nothing of the
machine's own network is touched. A host can be given packet loss (nftables,
both directions) and delay (its link carried through vde_switch and
wirefilter). Every name starts with a prefix of this run, vb-XXXXXX-.
"""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import time
import uuid
from pathlib import Path


def _run(*args: str) -> None:
    subprocess.run(args, check=True, capture_output=True, timeout=30)


def missing_tools() -> list[str]:
    return [t for t in ("ip", "nft", "unshare", "vde_switch", "wirefilter") if shutil.which(t) is None]


def unavailable() -> str | None:
    """Why no Lan can be made here (None: it can)."""
    if os.geteuid() != 0 or missing_tools():
        return f"network namespaces need root and {', '.join(missing_tools()) or 'ip'}"
    return None


class Host:
    def __init__(self, lan: Lan, index: int):
        self.lan, self.index = lan, index
        self.netns = f"{lan.prefix}h{index}"
        self.name = f"{lan.prefix}h{index}".replace("-", "")  # its host name, a DNS label
        self.address = f"10.77.0.{index + 1}"
        self.port = f"p{index}"  # its link's end on the switch

    def command(self, argv: list[str]) -> list[str]:
        """argv run inside this host, with the host's own name (a UTS
        namespace of its own, as a machine has)."""
        return ["ip", "netns", "exec", self.netns, "unshare", "--uts", "sh", "-c",
                'hostname "$0" && exec "$@"', self.name, *argv]

    def lose(self, percent: int) -> None:
        """Drops `percent` % of the UDP packets that reach this host. Only on
        the way in: a packet dropped on its way out fails its sender's call
        (EPERM), which no network does."""
        # mDNS (5353) is spared: the loss is for the streams, and discovery
        # has its own tests.
        rules = "\n".join([
            "table inet vbloss {",
            "  chain inbound { type filter hook input priority 0;",
            f"    udp dport != 5353 numgen random mod 100 < {percent} drop; }}",
            "}", ""])
        subprocess.run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"], input=rules.encode(),
                       check=True, capture_output=True, timeout=30)

    def delay(self, ms: int, jitter_ms: int = 0) -> None:
        """Carries this host's link through wirefilter, which holds each frame
        `ms` milliseconds: the link leaves the bridge for one of its own with
        a tap A, vde_switch joins A to wirefilter, which sends into tap B on
        the bridge."""
        lan, sw = self.lan, self.lan.switch
        a, b, local = f"ta{self.index}", f"tb{self.index}", f"bh{self.index}"
        sock = lan.scratch / f"vde-{self.index}"
        for argv in (["ip", "-n", sw, "tuntap", "add", "dev", a, "mode", "tap"],
                     ["ip", "-n", sw, "tuntap", "add", "dev", b, "mode", "tap"],
                     ["ip", "-n", sw, "link", "add", local, "type", "bridge"],
                     ["ip", "-n", sw, "link", "set", self.port, "master", local],
                     ["ip", "-n", sw, "link", "set", a, "master", local],
                     ["ip", "-n", sw, "link", "set", b, "master", "br0"]):
            _run(*argv)
        for device in (a, b, local):
            _run("ip", "-n", sw, "link", "set", device, "up")
        pidfile = lan.scratch / f"vde-{self.index}.pid"
        with open(lan.scratch / f"vde-{self.index}.log", "wb") as log:
            subprocess.run(["ip", "netns", "exec", sw, "vde_switch", "--daemon", "--hub", "--tap", a,
                            "--sock", str(sock), "--pidfile", str(pidfile)],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True, timeout=30)
        wait = time.monotonic() + 10
        while not pidfile.exists() and time.monotonic() < wait:
            time.sleep(0.05)
        lan.pidfiles.append(pidfile)
        group = lan.scratch / f"wirefilter-{self.index}.pid"
        spec = f"{ms}+{jitter_ms}" if jitter_ms else str(ms)
        with open(lan.scratch / f"wirefilter-{self.index}.log", "wb") as log:
            # wirefilter ends when its standard input does: `sleep infinity`
            # holds it open; the group is ended by its id at teardown.
            subprocess.run(["ip", "netns", "exec", sw, "setsid", "-f", "sh", "-c",
                            f'echo $$ > "{group}"; sleep infinity | wirefilter -v "{sock}:tap://{b}" -d {spec}'],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True, timeout=30)
        while not group.exists() and time.monotonic() < wait:
            time.sleep(0.05)
        lan.groups.append(group)


class Lan:
    """`count` hosts on one bridge; a context manager that removes them all.
    `names` gives the first hosts host names of their own."""

    def __init__(self, count: int, scratch: Path, names: tuple[str, ...] = ()):
        self.prefix = f"vb-{uuid.uuid4().hex[:6]}-"
        self.switch = f"{self.prefix}sw"
        self.scratch = scratch
        self.pidfiles: list[Path] = []
        self.groups: list[Path] = []
        self.hosts: list[Host] = []
        try:
            _run("ip", "netns", "add", self.switch)
            _run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
            _run("ip", "-n", self.switch, "link", "set", "br0", "up")
            for index in range(1, count + 1):
                host = Host(self, index)
                if index <= len(names):
                    host.name = names[index - 1]
                _run("ip", "netns", "add", host.netns)
                _run("ip", "link", "add", "eth0", "netns", host.netns, "type", "veth",
                     "peer", "name", host.port, "netns", self.switch)
                _run("ip", "-n", self.switch, "link", "set", host.port, "master", "br0")
                _run("ip", "-n", self.switch, "link", "set", host.port, "up")
                _run("ip", "-n", host.netns, "addr", "add", f"{host.address}/24", "dev", "eth0")
                _run("ip", "-n", host.netns, "link", "set", "eth0", "up")
                _run("ip", "-n", host.netns, "link", "set", "lo", "up")
                self.hosts.append(host)
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> Lan:
        return self

    def __exit__(self, *_exc) -> None:
        self.close()

    def close(self) -> None:
        for group in self.groups:
            try:
                os.killpg(int(group.read_text()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        for pidfile in self.pidfiles:
            try:
                os.kill(int(pidfile.read_text()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        for host in self.hosts:
            subprocess.run(["ip", "netns", "del", host.netns], capture_output=True, timeout=30)
        subprocess.run(["ip", "netns", "del", self.switch], capture_output=True, timeout=30)


class HostProcesses:
    """Programs run inside a Lan's hosts, each with its output in a file of
    `scratch`; stop_all() stops them all. Each runs in a session of its own,
    so that what it starts (a shell's commands) is stopped with it."""

    def __init__(self, env: dict[str, str], scratch: Path):
        self.env, self.scratch = env, scratch
        self.running: list[tuple[subprocess.Popen[bytes], Path, list[str]]] = []

    def start(self, host: Host, *argv: str, cwd: Path | None = None) -> tuple[subprocess.Popen[bytes], Path]:
        log = self.scratch / f"{host.name}-{uuid.uuid4().hex[:6]}.log"
        with open(log, "wb") as out:
            process = subprocess.Popen(host.command(list(argv)), env=self.env, cwd=cwd, stdout=out,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.running.append((process, log, list(argv)))
        return process, log

    def run(self, host: Host, *argv: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
        return subprocess.run(host.command(list(argv)), env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def logs(self) -> str:
        return "\n".join(f"--- {argv[-3:]}:\n{log.read_text(errors='replace')}" for _process, log, argv in self.running)

    def stop_all(self) -> None:
        for process, _log, _argv in self.running:
            _signal_group(process, signal.SIGTERM)
        for process, _log, _argv in self.running:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                _signal_group(process, signal.SIGKILL)
                process.wait()


def _signal_group(process: subprocess.Popen[bytes], number: int) -> None:
    # The group is the process's own session (start_new_session), so its id
    # is the process's pid, which stays this group's until the process is
    # reaped (a zombie holds it): once reaped, the id may be another's.
    if process.returncode is not None:
        return
    try:
        os.killpg(process.pid, number)
    except ProcessLookupError:
        pass
