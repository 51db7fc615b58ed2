"""Makes docs/images/obs-vemo-source.png: OBS Studio under Xvfb, with a
vemo Receiver showing a picture that a Python sender publishes.

    python docs/make_obs_screenshot.py [--build build/obs-plugin]

Needs what the OBS tests need (scripts/setup.sh installs it all).
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import moderngl
import numpy as np
from PIL import Image, ImageGrab

REPO_ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_ROOT))

import _vemo_core  # noqa: E402

from bench.hosts.obs_studio import Obs, wait_for  # noqa: E402
from bench.measure.namespace import private_namespace  # noqa: E402

OUTPUT = REPO_ROOT / "docs" / "images" / "obs-vemo-source.png"
SIZE = (640, 360)


def sender_picture(width: int, height: int) -> np.ndarray:
    """Colour bands over a gradient, top row first."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    picture = np.empty((height, width, 4), dtype=np.uint8)
    picture[..., 0] = (255 * x / width).astype(np.uint8)
    picture[..., 1] = (255 * y / height).astype(np.uint8)
    picture[..., 2] = (255 * (1 - x / width) * (1 - y / height)).astype(np.uint8)
    picture[..., 3] = 255
    rings = np.hypot(x - width / 2, y - height / 2)
    picture[(rings % 40) < 6, :3] = 255
    return picture


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=REPO_ROOT / "build" / "obs-plugin")
    arguments = parser.parse_args()
    ctx = moderngl.create_standalone_context(backend="egl")
    width, height = SIZE
    texture = ctx.texture(SIZE, 4)
    texture.write(np.ascontiguousarray(np.flipud(sender_picture(width, height))).tobytes())
    with private_namespace(), tempfile.TemporaryDirectory(prefix="vemo-obs-shot-") as home:
        sender = _vemo_core.SenderWrapper("Python sender", width, height)
        sender.send_texture(texture.glo)
        obs = Obs(Path(home), arguments.build, canvas=SIZE, minimized=False)
        obs.start()
        try:
            scene = obs.client.get_current_program_scene().current_program_scene_name
            obs.client.create_input(scene, "vemo Receiver", "vemo_source", {"sender_name": "Python sender"}, True)
            wait_for(lambda: obs.input_size("vemo Receiver") == SIZE, what="the source")
            time.sleep(3)  # the preview repaints
            os.environ.update(obs.display())
            shot = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
        finally:
            obs.stop()
            sender.release()
    shot = shot.convert("RGB")
    # Without a window manager the window does not fill the screen.
    shot = shot.crop(shot.convert("L").point(lambda level: 255 if level > 8 else 0).getbbox())
    shot.thumbnail((800, 450))
    shot.quantize(colors=256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.FLOYDSTEINBERG).save(
        OUTPUT, optimize=True)
    print(f"{OUTPUT} ({OUTPUT.stat().st_size // 1024} KiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
