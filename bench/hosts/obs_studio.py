"""A real OBS Studio under Xvfb, in a home of its own, driven over
obs-websocket 5: for the OBS tests (tests/obs) and the OBS benchmark
(bench/hosts/obs_frame_time.py).

The home gets the plugin the way scripts/setup.sh installs it (through
scripts/install-obs-plugin.sh), a profile with a small canvas, and an
obs-websocket server on a free port without authentication. OBS inherits
the test session's SPOUT_NAMESPACE, so it sees only the test's senders.
"""
from __future__ import annotations

import base64
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
from PIL import Image

from bench.hosts.x11_close import close_windows

if TYPE_CHECKING:
    from obsws_python import ReqClient

REPO_ROOT = Path(__file__).resolve().parents[2]
CANVAS = (640, 360)
FPS = 30
START_TIMEOUT_S = 90
STOP_TIMEOUT_S = 30
PROFILE = "vemo-test"
MAIN_WINDOW_TITLE = "OBS "  # "OBS 29.0.2 (linux) - Profile: ..."
# Lines gdb echoes around the backtraces of a crash (see crash_in).
FAULTING_THREAD_MARK = "[vemo-test] the faulting thread:"
ALL_THREADS_MARK = "[vemo-test] all threads:"
SHUTDOWN_LINE = "==== Shutting down ===="
# A frame of the plugin or of the library linked into it.
VEMO_FRAME = re.compile(r"vemo\.so|/plugins/vemo/|vemo-\w+\.c|libspout|spout::|\bspout_\w+|\bvemo_\w+")


# Runs a program under gdb, which passes every signal on to it (SIGINT too,
# which gdb would otherwise keep) and stops only for those that crash it; then it
# writes the faulting thread's backtrace and every thread's, between the
# marks above, and ends the program.
CRASH_SIGNALS = "SIGSEGV SIGBUS SIGABRT SIGILL SIGFPE"
GDB_PREFIX = ["gdb", "-q", "-batch", "-ex", "handle all nostop noprint pass",
              "-ex", "handle SIGINT nostop noprint pass", "-ex", f"handle {CRASH_SIGNALS} stop print", "-ex", "run",
              "-ex", f"echo {FAULTING_THREAD_MARK}\\n", "-ex", "bt 40",
              "-ex", f"echo {ALL_THREADS_MARK}\\n", "-ex", "thread apply all bt 30", "--args"]


@dataclass(frozen=True)
class Crash:
    signal_name: str
    faulting_thread: str  # gdb's backtrace of it
    in_vemo: bool  # the plugin or the library is on that thread's stack
    while_shutting_down: bool  # after OBS said it was shutting down


class ObsDidNotQuit(RuntimeError):
    """OBS did not quit in time when asked; `backtraces` is every thread's
    stack as gdb gave it (empty without gdb)."""

    def __init__(self, message: str, backtraces: str):
        super().__init__(message)
        self.backtraces = backtraces


def crash_in(log: str) -> Crash | None:
    """The crash in the output of a program run under GDB_PREFIX, if any."""
    signalled = re.search(rf"received signal ({'|'.join(CRASH_SIGNALS.split())})", log)
    if not signalled:
        return None
    faulting = log[signalled.start():]
    if FAULTING_THREAD_MARK in faulting:
        faulting = faulting.split(FAULTING_THREAD_MARK, 1)[1]
    faulting = faulting.split(ALL_THREADS_MARK, 1)[0].strip()
    shutdown = log.find(SHUTDOWN_LINE)
    return Crash(signal_name=signalled.group(1), faulting_thread=faulting,
                 in_vemo=bool(VEMO_FRAME.search(faulting)),
                 while_shutting_down=0 <= shutdown < signalled.start())


def exit_code_under_gdb(log: str, gdb_returncode: int) -> int:
    """The program's own exit code, which gdb writes in its output instead
    of returning it: 128 + the signal for a crash, as a shell says it."""
    crash = crash_in(log)
    if crash is not None:
        return 128 + int(getattr(signal, crash.signal_name, signal.SIGSEGV))
    exited = re.search(r"\[Inferior \d+ \(process \d+\) exited with code (\d+)\]", log)
    if exited:
        return int(exited.group(1), 8)  # gdb writes it in octal
    return 0 if "exited normally]" in log else gdb_returncode


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_open(port: int) -> bool:
    with socket.socket() as probe:
        probe.settimeout(1)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def write_home(home: Path, port: int, build: Path, canvas: tuple[int, int], fps: int,
               scripts: Sequence[Path] = ()) -> Path:
    config = home / ".config" / "obs-studio"
    (config / "basic" / "profiles" / PROFILE).mkdir(parents=True)
    (config / "basic" / "scenes").mkdir(parents=True)
    (config / "global.ini").write_text(
        "[General]\nFirstRun=true\nEnableAutoUpdates=false\nLastVersion=486539266\n\n"
        f"[Basic]\nProfile={PROFILE}\nProfileDir={PROFILE}\n"
        f"SceneCollection={PROFILE}\nSceneCollectionFile={PROFILE}\n\n"
        "[BasicWindow]\nSysTrayEnabled=true\nSysTrayWhenStarted=true\n\n"
        "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nAuthRequired=false\n"
        f"ServerPort={port}\nAlertsEnabled=false\n")
    width, height = canvas
    (config / "basic" / "profiles" / PROFILE / "basic.ini").write_text(
        f"[General]\nName={PROFILE}\n\n"
        f"[Video]\nBaseCX={width}\nBaseCY={height}\nOutputCX={width}\nOutputCY={height}\n"
        f"FPSType=0\nFPSCommon={fps}\n")
    if scripts:
        # A scene collection of one empty scene, with OBS's script tool
        # loading the scripts as OBS starts.
        (config / "basic" / "scenes" / f"{PROFILE}.json").write_text(json.dumps({
            "name": PROFILE, "current_scene": "Scene", "current_program_scene": "Scene",
            "scene_order": [{"name": "Scene"}], "sources": [],
            "modules": {"scripts-tool": [{"path": str(script), "settings": {}} for script in scripts]}}))
    subprocess.run(
        ["bash", str(REPO_ROOT / "scripts" / "install-obs-plugin.sh"), str(build), str(config)],
        check=True, stdout=subprocess.DEVNULL)
    return config


def decode_screenshot(data_uri: str) -> np.ndarray:
    """The RGBA pixels of a GetSourceScreenshot PNG, top row first."""
    payload = data_uri.split(",", 1)[1]
    image = Image.open(io.BytesIO(base64.b64decode(payload)))
    return np.asarray(image.convert("RGBA"))


class Obs:
    """One OBS process; `client` is an obsws_python.ReqClient."""

    def __init__(self, home: Path, build: Path, canvas: tuple[int, int] = CANVAS, fps: int = FPS,
                 minimized: bool = True, debugger: bool | None = None, scripts: Sequence[Path] = ()):
        self.home = home
        self.minimized = minimized
        # Under gdb a crash leaves its backtrace in the log (crash() reads
        # it); VEMO_OBS_GDB=1 asks for it where the caller did not say.
        self.debugger = os.environ.get("VEMO_OBS_GDB") == "1" if debugger is None else debugger
        self.canvas = canvas
        self.port = free_port()
        self.config = write_home(home, self.port, build, canvas, fps, scripts)
        self.log_path = home / "obs-output.log"
        self.process: subprocess.Popen | None = None
        self._client: ReqClient | None = None

    @property
    def client(self) -> ReqClient:
        """The obs-websocket connection, there from start() to stop()."""
        if self._client is None:
            raise RuntimeError("OBS is not connected: start() it first (or it was stopped)")
        return self._client

    def start(self) -> None:
        import obsws_python

        env = dict(os.environ, HOME=str(self.home), LIBGL_ALWAYS_SOFTWARE="1",
                   QT_QPA_PLATFORM="xcb")
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        log = open(self.log_path, "wb")
        debugger = GDB_PREFIX if self.debugger else []
        # A session of its own: a stuck OBS and its Xvfb go with one kill.
        self.process = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x720x24 -nolisten tcp", *debugger,
             "obs", "--disable-shutdown-check", "--multi",
             *(["--minimize-to-tray"] if self.minimized else []),
             "--disable-updater", "--profile", PROFILE, "--collection", PROFILE],
            cwd=self.home, env=env, stdin=subprocess.DEVNULL, stdout=log,
            stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        deadline = time.monotonic() + START_TIMEOUT_S
        last_error: Exception | None = None
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"OBS exited with {self.process.returncode}:\n{self.log_tail()}")
            if not port_open(self.port):
                time.sleep(0.3)
                continue
            try:
                client = obsws_python.ReqClient(host="127.0.0.1", port=self.port, timeout=30)
                client.get_version()
                self._client = client
                return
            except Exception as error:  # not listening yet
                last_error = error
                time.sleep(0.5)
        self.kill()
        raise RuntimeError(f"OBS did not answer on port {self.port} within "
                           f"{START_TIMEOUT_S}s ({last_error}):\n{self.log_tail()}")

    def log_tail(self, lines: int = 60) -> str:
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace")

    def obs_pid(self) -> int | None:
        import psutil

        if self.process is None:
            return None
        try:
            for child in psutil.Process(self.process.pid).children(recursive=True):
                if child.name() == "obs":
                    return child.pid
        except psutil.NoSuchProcess:
            pass
        return None

    def display(self) -> dict[str, str]:
        """DISPLAY and XAUTHORITY of the Xvfb that OBS draws on."""
        import psutil

        environment = psutil.Process(self.obs_pid()).environ()
        return {key: environment[key] for key in ("DISPLAY", "XAUTHORITY") if key in environment}

    def stop(self, timeout_s: float = STOP_TIMEOUT_S) -> int:
        """Asks OBS to quit, as closing its main window does, and returns its
        exit code; an OBS that does not quit in time is killed with its Xvfb
        and fails."""
        if self._client is not None:
            try:
                self._client.disconnect()
            except Exception:
                pass
            self._client = None
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else 0
        pid = self.obs_pid()
        if pid is not None:
            self._ask_to_quit(pid)
        try:
            returncode = self.process.wait(timeout=timeout_s)
            return exit_code_under_gdb(self.log_text(), returncode) if self.debugger else returncode
        except subprocess.TimeoutExpired:
            stacks = self.backtraces(pid)
            self.kill()
            raise ObsDidNotQuit(f"OBS did not quit within {timeout_s}s:\n{self.log_tail()}\n{stacks}",
                                stacks) from None

    def group_members(self) -> list[int]:
        """The processes of OBS's session still alive (zombies left out)."""
        import psutil

        if self.process is None:
            return []
        members = []
        for process in psutil.process_iter(["pid", "status"]):
            try:
                if os.getpgid(process.pid) == self.process.pid and process.info["status"] != psutil.STATUS_ZOMBIE:
                    members.append(process.pid)
            except (ProcessLookupError, psutil.Error):
                continue
        return members

    def _ask_to_quit(self, pid: int) -> None:
        # The window's close message, handled in OBS's event loop. SIGINT only
        # where there is no window to close: OBS 29 closes its window inside
        # the signal handler, which now and then deadlocks in malloc or
        # crashes in a paint event it interrupted (bench/hosts/x11_close.py).
        try:
            closed = close_windows(self.display(), MAIN_WINDOW_TITLE)
        except Exception:  # no display, or OBS going away already
            closed = 0
        if not closed:
            os.kill(pid, signal.SIGINT)

    def backtraces(self, pid: int | None) -> str:
        """Where a stuck OBS's threads are, when gdb is there to say."""
        if pid is None or shutil.which("gdb") is None:
            return ""
        if self.debugger:
            # OBS is gdb's already, which cannot attach twice; an abort has
            # that gdb write every thread's stack and end OBS.
            os.kill(pid, signal.SIGABRT)
            try:
                if self.process is not None:
                    self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                return "(gdb did not answer)"
            log = self.log_text()
            return log.split(ALL_THREADS_MARK, 1)[1][-40000:] if ALL_THREADS_MARK in log else ""
        try:
            return subprocess.run(
                ["gdb", "-q", "-batch", "-p", str(pid), "-ex", "thread apply all bt 20"],
                capture_output=True, text=True, timeout=60).stdout[-20000:]
        except subprocess.TimeoutExpired:
            return "(gdb did not answer)"

    def kill(self) -> None:
        """Kills OBS, its Xvfb and xvfb-run, all of its session."""
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.process.poll() is None:
            self.process.wait(timeout=30)

    # ---- what the tests ask of OBS ------------------------------------------

    def screenshot(self, source: str, width: int, height: int) -> np.ndarray:
        reply = self.client.get_source_screenshot(source, "png", width, height, -1)
        return decode_screenshot(reply.image_data)

    def input_size(self, source: str) -> tuple[int, int]:
        scene = self.client.get_current_program_scene().current_program_scene_name
        item = self.client.get_scene_item_id(scene, source).scene_item_id
        transform = self.client.get_scene_item_transform(scene, item).scene_item_transform
        return int(transform["sourceWidth"]), int(transform["sourceHeight"])


def wait_for(condition, timeout_s: float = 30.0, interval_s: float = 0.2, what: str = "condition"):
    """Polls until `condition()` returns something true and returns it."""
    deadline = time.monotonic() + timeout_s
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last is not None and last is not False:
            return last
        time.sleep(interval_s)
    raise AssertionError(f"timed out after {timeout_s}s waiting for {what}")
