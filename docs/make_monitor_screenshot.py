"""Makes docs/images/vemo-monitor.png: vemo-monitor's own --screenshot,
headless, of four senders in processes of their own.

    python docs/make_monitor_screenshot.py

Needs the venv scripts/setup.sh makes (vemo-monitor beside its python).
"""
from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_ROOT))

from bench.measure.namespace import private_namespace  # noqa: E402

OUTPUT = REPO_ROOT / "docs" / "images" / "vemo-monitor.png"
COLOUR_SENDER = REPO_ROOT / "tests" / "monitor" / "colour_sender.py"
PUBLISH = REPO_ROOT / "examples" / "publish_offscreen.py"
MONITOR = Path(sys.executable).parent / "vemo-monitor"


def main() -> None:
    with private_namespace():
        senders = [
            subprocess.Popen([sys.executable, str(PUBLISH), "--name", "studio camera", "--size", "1280x720"],
                             stdout=subprocess.DEVNULL),
            subprocess.Popen([sys.executable, str(PUBLISH), "--name", "projector", "--size", "1024x768"],
                             stdout=subprocess.DEVNULL),
            subprocess.Popen([sys.executable, str(COLOUR_SENDER), "titles overlay (50% alpha)", "2a7fff80",
                              "1920x1080"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL),
            subprocess.Popen([sys.executable, str(COLOUR_SENDER),
                              "opencv preview of the second camera in the north hall, a name much too long to fit here",
                              "e0a030ff", "640x480"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL),
        ]
        try:
            time.sleep(2)
            subprocess.run([str(MONITOR), "--headless", "--size", "960x540", "--screenshot", str(OUTPUT),
                            "--after", "2"], check=True)
        finally:
            for sender in senders:
                sender.terminate()
                sender.wait()
    print(OUTPUT)


if __name__ == "__main__":
    main()
