"""gst-launch-1.0 processes, as the benchmark's GStreamer pairs and the
GStreamer tests (tests/gstreamer) run them: the headless OpenGL settings
GStreamer's GL elements need, and a pipeline that is always stopped."""
from __future__ import annotations

import signal
import subprocess
import tempfile

# Headless OpenGL for GStreamer's GL elements: GStreamer 1.22 has no
# surfaceless window, the EGL device platform renders without one.
HEADLESS_GL = {"GST_GL_WINDOW": "egl-device", "GST_GL_PLATFORM": "egl"}


def stop(process: subprocess.Popen) -> None:
    """Stops a pipeline as Ctrl-C does (so it sends end-of-stream and
    flushes), and kills it when it does not end within 10 s."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Pipeline:
    """A gst-launch-1.0 process whose output is kept; its owner stops it."""

    def __init__(self, argv: list[str], env: dict[str, str]):
        self.argv = argv
        self._log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(argv, env=env, stdout=self._log, stderr=subprocess.STDOUT)

    def output(self) -> str:
        self._log.seek(0)
        return self._log.read().decode(errors="replace")

    def running(self) -> bool:
        return self.process.poll() is None

    def wait(self, timeout: float = 60.0) -> int:
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError(f"pipeline still running after {timeout}s:\n{self.output()}") from None

    def stop(self) -> None:
        stop(self.process)
