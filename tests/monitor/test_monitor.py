"""vemo-monitor shows every live sender as a thumbnail and one at full
size, and its screenshots say so pixel by pixel: real senders in other
processes, the monitor as installed, headless with EGL and in a window
on Xvfb."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from monitor_support import PATTERN_SENDER, MonitorRun, Process, centre, colours_in, region
from vemo._monitor import drawing, layout

WINDOW = (1280, 720)


def cells(count: int) -> list[layout.Cell]:
    return layout.grid(count, *WINDOW, drawing.LINE_HEIGHT)


def over_checkerboard(rgba: bytes) -> set[tuple[int, ...]]:
    """The two colours a translucent picture takes over the light and dark squares."""
    alpha = rgba[3] / 255
    return {tuple(round(255 * (grey * (1 - alpha) + c / 255 * alpha)) for c in rgba[:3]) for grey in (0.4, 0.6)}


def near(colour: tuple[int, ...], expected: set[tuple[int, ...]]) -> bool:
    return any(max(abs(a - b) for a, b in zip(colour, e, strict=True)) <= 1 for e in expected)


def has_text(picture: np.ndarray, rect: layout.Rect) -> bool:
    """Bright glyph pixels on the dark label background."""
    return bool((region(picture, rect, inset=0).min(axis=2) > 150).any())


@pytest.fixture(params=["headless", "window"])
def display(request) -> str | None:
    return request.getfixturevalue("x_display") if request.param == "window" else None


def test_each_sender_is_seen_in_its_thumbnail_with_its_label(start_sender, tmp_path, display):
    # An opaque memory sender and a translucent texture sender: alpha shows over the checkerboard.
    red, _ = start_sender("ff0000ff", "320x180")
    green, _ = start_sender("00ff0080", "640x360", "--texture")
    run = MonitorRun(tmp_path / "grid.png", display=display)
    run.wait_for_line(f"{red!r} appeared")
    run.wait_for_line(f"{green!r} appeared")
    picture = run.picture()
    assert picture.shape == (WINDOW[1], WINDOW[0], 3)
    first, second = cells(2)
    assert colours_in(region(picture, first.image)) == {(255, 0, 0)}
    translucent = colours_in(region(picture, layout.fit(640, 360, second.image)))
    assert len(translucent) == 2 and all(near(c, over_checkerboard(bytes.fromhex("00ff0080"))) for c in translucent)
    for cell in (first, second):
        assert all(has_text(picture, line) for line in cell.lines), "name, size and rate lines are drawn"


def test_a_sender_that_starts_later_is_added(start_sender, tmp_path):
    first, _ = start_sender("ff0000ff", "64x64")
    run = MonitorRun(tmp_path / "later.png", after=6.0)
    run.wait_for_line(f"{first!r} appeared")
    later, _ = start_sender("0000ffff", "64x64")
    run.wait_for_line(f"{later!r} appeared")
    picture = run.picture()
    assert [centre(picture, cell.image) for cell in cells(2)] == [(255, 0, 0), (0, 0, 255)]


def test_a_killed_sender_is_greyed_out_and_then_removed(start_sender, tmp_path):
    kept, _ = start_sender("00ff00ff", "64x64")
    for linger, step in ((60.0, "went away"), (0.5, "removed")):
        doomed, process = start_sender("ff0000ff", "64x64")
        run = MonitorRun(tmp_path / f"killed-{linger}.png", "--linger", str(linger), after=8.0)
        run.wait_for_line(f"{doomed!r} sent its first frame")
        process.popen.send_signal(signal.SIGKILL)  # no chance to withdraw: the library notices the process is gone
        run.wait_for_line(f"{doomed!r} {step}")
        picture = run.picture()
        if step == "went away":
            kept_cell, doomed_cell = cells(2)
            assert centre(picture, kept_cell.image) == (0, 255, 0)
            grey = centre(picture, doomed_cell.image)
            assert grey[0] == grey[1] == grey[2] and grey[0] < 128, f"greyed out and dimmed, not {grey}"
        else:
            (only,) = cells(1)
            assert centre(picture, only.image) == (0, 255, 0)
            assert not ((picture[..., 0] > 200) & (picture[..., 1] < 50)).any(), "no red left"


@pytest.mark.parametrize("size, window", [("640x360", "1280x720"), ("300x200", "300x200"), ("200x300", "800x600")],
                         ids=["twice", "as-is", "taller-than-wide"])
def test_the_full_view_is_pixel_exact_in_its_centre(tmp_path, size, window):
    name = "monitor-pattern-" + os.urandom(4).hex()
    sender = Process([sys.executable, str(PATTERN_SENDER), name])
    try:
        sender.send_line(f"{size} 7")
        sender.wait_for_line("sending")
        run = MonitorRun(tmp_path / "full.png", "--sender", name, "--size", window, after=3.0)
        picture = run.picture()
    finally:
        sender.stop()
    width, height = (int(v) for v in size.split("x"))
    window_w, window_h = (int(v) for v in window.split("x"))
    fitted = layout.fit(width, height, layout.Rect(0, 0, window_w, window_h))
    scale = fitted.width // width
    assert fitted.width == width * scale and fitted.height == height * scale, "the case is an integer scale"
    texels = np.random.default_rng(7).integers(0, 256, (height, width, 4), dtype=np.uint8)
    expected = np.repeat(np.repeat(texels[::-1, :, :3], scale, axis=0), scale, axis=1)  # row 0 is the bottom
    shown = picture[fitted.y:fitted.bottom, fitted.x:fitted.right]
    middle = np.s_[fitted.height // 4:fitted.height * 3 // 4, fitted.width // 4:fitted.width * 3 // 4]
    assert np.array_equal(shown[middle], expected[middle])


def test_sixteen_senders_at_once_each_in_its_own_place(start_sender, tmp_path):
    colours = [bytes((40 + 13 * i, 200 - 11 * i, (97 * i) % 256, 255)) for i in range(16)]
    names = ["monitor-test-" + "long" * 20 + f"-{i:02}" for i in range(15)] + ["two\nlines\tand a tab"]
    senders = [start_sender(c.hex(), "160x90", name=n, wait=False)[1] for c, n in zip(colours, names, strict=True)]
    for sender in senders:
        sender.wait_for_line("sending")
    run = MonitorRun(tmp_path / "sixteen.png", after=6.0)
    for name in names:
        run.wait_for_line(f"{name!r} sent its first frame")
    # In the order the registry lists them, which is the order they registered in.
    order = [next(i for i, n in enumerate(names) if line == f"vemo-monitor: {n!r} appeared\n")
             for line in run.lines if line.endswith(" appeared\n")]
    picture = run.picture()
    laid_out = cells(16)
    assert [centre(picture, cell.image) for cell in laid_out] == [tuple(colours[i][:3]) for i in order]
    assert all(has_text(picture, cell.lines[0]) for cell in laid_out)


@pytest.mark.parametrize("view", ["grid", "full"])
def test_a_sender_that_changes_size_every_frame_is_followed(start_sender, tmp_path, view):
    name, sender = start_sender("ff8000ff", "96x64", "--resize")
    args = ["--sender", name] if view == "full" else []
    run = MonitorRun(tmp_path / "resizing.png", *args, after=4.0)
    run.wait_for_line(f"{name!r} sent its first frame")
    picture = run.picture()
    area = cells(1)[0].image if view == "grid" else layout.Rect(0, 0, *WINDOW)
    assert centre(picture, area) == (255, 128, 0)
    assert sender.popen.poll() is None, "the sender was not slowed or stopped"


def xdotool(display: str, *args: str) -> str:
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), check=True,
                          capture_output=True, text=True, timeout=30).stdout.strip()


@pytest.mark.parametrize("keys, shown", [
    (["Right", "Return"], "full view of the second"),
    (["Right", "Right", "Left", "KP_Enter"], "full view of the second"),
    (["Right", "Return", "Escape"], "grid, the second selected"),
    (["click third"], "full view of the third"),
    (["size 800 450"], "grid at 800x450"),
    (["q"], "nothing: it quit"),
], ids=["arrow-enter", "arrows-back", "escape", "click", "resize", "quit"])
def test_keys_and_clicks_open_a_sender_and_go_back(start_sender, tmp_path, x_display, keys, shown):
    colours = ["ff0000ff", "00ff00ff", "0000ffff"]
    names = [start_sender(c, "160x90")[0] for c in colours]
    run = MonitorRun(tmp_path / "keys.png", display=x_display, after=7.0)
    for name in names:
        run.wait_for_line(f"{name!r} sent its first frame")
    window = xdotool(x_display, "search", "--sync", "--name", "^vemo-monitor$").split()[0]
    xdotool(x_display, "windowfocus", "--sync", window)
    laid_out = cells(3)
    for key in keys:
        if key == "click third":
            target = laid_out[2].image
            xdotool(x_display, "mousemove", "--window", window, str(target.x + 10), str(target.y + 10), "click", "1")
        elif key.startswith("size "):
            xdotool(x_display, "windowsize", "--sync", window, *key.split()[1:])
        else:
            xdotool(x_display, "key", "--delay", "50", key)
    if shown.endswith("it quit"):
        assert run.popen.wait(timeout=5) == 0, "Q quits at once, long before the screenshot is due"
        assert not run.screenshot.exists()
        return
    picture = run.picture()
    if shown.startswith("full view"):
        index = ["first", "second", "third"].index(shown.split()[-1])
        expected = tuple(bytes.fromhex(colours[index])[:3])
        assert centre(picture, layout.Rect(0, 0, *WINDOW)) == expected
    elif shown.startswith("grid at"):
        assert picture.shape == (450, 800, 3)
        assert [centre(picture, cell.image) for cell in layout.grid(3, 800, 450, drawing.LINE_HEIGHT)] == [
            (255, 0, 0), (0, 255, 0), (0, 0, 255)]
    else:
        assert [centre(picture, cell.image) for cell in laid_out] == [(255, 0, 0), (0, 255, 0), (0, 0, 255)]
        outlined = [tuple(int(v) for v in picture[cell.frame.y, cell.frame.x + cell.frame.width // 2])
                    == drawing_selected() for cell in laid_out]
        assert outlined == [False, True, False]


def drawing_selected() -> tuple[int, int, int]:
    from vemo._monitor.monitor import SELECTED

    return SELECTED[:3]


def test_the_namespace_option_shows_that_registry(start_sender, tmp_path, registry_namespace):
    name, _ = start_sender("ff00ffff", "64x64")
    other = registry_namespace + "_other"
    elsewhere = dict(os.environ, SPOUT_NAMESPACE=other)
    try:
        picture = MonitorRun(tmp_path / "ns.png", "--namespace", registry_namespace, env=elsewhere).picture()
        assert centre(picture, cells(1)[0].image) == (255, 0, 255)
        empty = MonitorRun(tmp_path / "other.png", env=elsewhere).picture()
        assert (255, 0, 255) not in colours_in(empty)
    finally:  # the registry the listing made in that namespace
        Path(f"/dev/shm/spout-{os.geteuid()}-{other}-registry").unlink(missing_ok=True)


def test_senders_that_come_and_go_quickly_leave_only_the_one_that_stays(start_sender, tmp_path):
    kept, _ = start_sender("00ffffff", "64x64")
    run = MonitorRun(tmp_path / "churn.png", "--linger", "0.3", after=10.0)
    run.wait_for_line(f"{kept!r} sent its first frame")
    # Each lives a moment, some withdrawn as they end, some killed mid-stream, a few at once.
    for round_ in range(4):
        churned = [start_sender("ff0000ff", f"{64 + 32 * i}x64", name=f"churn-{round_}-{i}") for i in range(3)]
        time.sleep(0.5)  # long enough for the monitor to list them, and to receive some
        for index, (_name, process) in enumerate(churned):
            if index % 2:
                process.popen.kill()
                process.popen.wait()
            else:
                process.stop()
    picture = run.picture()
    appeared = {line.split("'")[1] for line in run.lines if "churn-" in line and line.endswith(" appeared\n")}
    removed = {line.split("'")[1] for line in run.lines if "churn-" in line and line.endswith(" removed\n")}
    assert appeared and appeared == removed, run.lines
    assert centre(picture, cells(1)[0].image) == (0, 255, 255)
    assert not ((picture[..., 0] > 200) & (picture[..., 1] < 50)).any(), "nothing of the churned senders left"


def test_ctrl_c_ends_the_window_however_soon_it_comes(x_display, registry_namespace):
    """Ctrl-C at once, or just after the window appears (while GLFW calls
    back into Python for its first events): the monitor ends with 130 each
    time. Raised as KeyboardInterrupt inside such a callback it was lost
    and the window stayed open; raised mid-construction the exit crashed."""
    from monitor_support import MONITOR

    env = dict(os.environ, DISPLAY=x_display, SPOUT_NAMESPACE=registry_namespace)
    for attempt in range(32):
        process = subprocess.Popen([str(MONITOR)], env=env, start_new_session=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if attempt % 4:  # a quarter of the time, while the window is still being made
                subprocess.run(["xdotool", "search", "--sync", "--name", "^vemo-monitor$"], env=env,
                               capture_output=True, timeout=30)
            time.sleep((attempt % 4) * 0.03)
            os.killpg(process.pid, signal.SIGINT)
            out, err = process.communicate(timeout=10)
            # Before the monitor's own code runs (Python still importing), Ctrl-C ends Python itself.
            assert process.returncode in (130, -signal.SIGINT), (attempt, process.returncode, err)
            assert process.returncode != 130 or "Traceback" not in err, err
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
