"""The monitor's layout with the font it draws with: at every usual window
size and number of senders nothing overlaps, everything is inside the
window, and a name too long for its place is cut with an ellipsis."""
from __future__ import annotations

import itertools
import os
import subprocess

import pytest
from monitor_support import MONITOR
from vemo._monitor import drawing, layout


@pytest.mark.parametrize("count", [1, 2, 3, 5, 9, 16, 17, 40])
@pytest.mark.parametrize("size", [(1280, 720), (640, 480), (1920, 1080), (400, 900)])
def test_nothing_overlaps_and_everything_is_inside_the_window(count, size):
    cells = layout.grid(count, *size, drawing.LINE_HEIGHT)
    window = layout.Rect(0, 0, *size)
    assert len(cells) == count
    for cell in cells:
        parts = [cell.image, *cell.lines]
        assert all(part.inside(cell.frame) for part in parts) and cell.frame.inside(window)
        assert not any(a.overlaps(b) for a, b in itertools.combinations(parts, 2))
    assert not any(a.frame.overlaps(b.frame) for a, b in itertools.combinations(cells, 2))
    if size == (1280, 720) and count <= 16:
        assert min(cell.image.height for cell in cells) >= 100, "a thumbnail large enough to see"


def test_a_label_line_holds_its_text_and_long_names_are_cut_with_an_ellipsis():
    font = drawing.load_font()
    assert type(font).__name__ == "FreeTypeFont", "a TrueType font, not Pillow's bitmap fallback"
    _left, top, _right, bottom = font.getbbox("Ågy|…")
    assert 0 <= top and bottom <= drawing.LINE_HEIGHT, "a line's glyphs stay within its line"
    (cell,) = [c for c in layout.grid(16, 1280, 720, drawing.LINE_HEIGHT)][:1]
    width = cell.lines[0].width
    for name in ["short", "x" * 300, "ü" * 100, "a" * 60 + "\u4e16" * 30]:
        shown = layout.ellipsize(name, font, width)
        assert font.getlength(shown) <= width
        assert shown == name if font.getlength(name) <= width else (shown.endswith("…") and
                                                                     name.startswith(shown[:-1]))
    assert layout.ellipsize("anything", font, 1) == ""


@pytest.mark.parametrize("args, message", [
    (["--namespace", "not-a-name"], "letters, digits or '_'"),
    (["--namespace", "x" * 33], "letters, digits or '_'"),
    (["--namespace", "k\u00e4se"], "letters, digits or '_'"),  # the library's letters are ASCII
    (["--size", "0x100"], "WIDTHxHEIGHT"),
    (["--size", "99999x10"], "WIDTHxHEIGHT"),
    (["--after", "-1"], "seconds from 0"),
    (["--after", "nan"], "seconds from 0"),
    (["--sender", ""], "--sender needs a name"),
    (["--screenshot", "/no/such/directory/x.png"], "no directory"),
    ([], "no display"),
], ids=["namespace-chars", "namespace-long", "namespace-not-ascii", "size-zero", "size-huge", "after-negative",
        "after-nan", "sender-empty", "screenshot-dir", "no-display"])
def test_bad_arguments_are_refused_with_a_reason(args, message):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([str(MONITOR), *args], capture_output=True, text=True, env=env, timeout=30)
    assert result.returncode == 2 and message in result.stderr, result.stderr
