"""Where everything goes in the monitor's window: the grid of thumbnails,
the labels under them, and names cut to fit. Pixels, top-left origin."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Protocol

# Thumbnails are laid out for this shape; each image is then fitted into
# its place at its own aspect ratio.
THUMBNAIL_ASPECT = 16 / 9
MARGIN = 8
LABEL_LINES = 3
ELLIPSIS = "\u2026"


class Font(Protocol):
    def getlength(self, text: str) -> float: ...


@dataclass(frozen=True)
class Rect:
    x: int
    y: int
    width: int
    height: int

    @property
    def right(self) -> int:
        return self.x + self.width

    @property
    def bottom(self) -> int:
        return self.y + self.height

    def contains(self, px: float, py: float) -> bool:
        return self.x <= px < self.right and self.y <= py < self.bottom

    def overlaps(self, other: Rect) -> bool:
        return self.x < other.right and other.x < self.right and self.y < other.bottom and other.y < self.bottom

    def inside(self, other: Rect) -> bool:
        return other.x <= self.x and other.y <= self.y and self.right <= other.right and self.bottom <= other.bottom


@dataclass(frozen=True)
class Cell:
    frame: Rect   # the whole place of one sender; the selection outlines it
    image: Rect   # where its picture is fitted
    lines: tuple[Rect, ...]  # one per label line, under the picture


def fit(width: int, height: int, area: Rect) -> Rect:
    """The largest rectangle of the image's aspect ratio in area, centred."""
    if width <= 0 or height <= 0 or area.width <= 0 or area.height <= 0:
        return Rect(area.x, area.y, 0, 0)
    scale = min(area.width / width, area.height / height)
    fitted_w = max(1, min(area.width, round(width * scale)))
    fitted_h = max(1, min(area.height, round(height * scale)))
    return Rect(area.x + (area.width - fitted_w) // 2, area.y + (area.height - fitted_h) // 2, fitted_w, fitted_h)


def columns_for(count: int, width: int, height: int, line_height: int) -> int:
    """The number of columns that makes the thumbnails largest."""
    best, best_scale = 1, -1.0
    for columns in range(1, max(1, count) + 1):
        rows = math.ceil(count / columns)
        cell_w = width / columns - 2 * MARGIN
        cell_h = height / rows - 2 * MARGIN - LABEL_LINES * line_height
        scale = min(cell_w / THUMBNAIL_ASPECT, cell_h)
        if scale > best_scale:
            best, best_scale = columns, scale
    return best


def grid(count: int, width: int, height: int, line_height: int) -> list[Cell]:
    """count cells filling a window of width x height, row by row; no two
    cells, and no picture and label, share a pixel."""
    if count <= 0:
        return []
    columns = columns_for(count, width, height, line_height)
    rows = math.ceil(count / columns)
    cells = []
    for index in range(count):
        row, column = divmod(index, columns)
        x0, x1 = width * column // columns, width * (column + 1) // columns
        y0, y1 = height * row // rows, height * (row + 1) // rows
        # The picture and its label together, as tall as a thumbnail of
        # the slot's width needs, in the middle of the slot.
        slot = Rect(x0 + MARGIN // 2, y0 + MARGIN // 2, x1 - x0 - MARGIN, y1 - y0 - MARGIN)
        inner_w = max(0, slot.width - MARGIN)
        labels_h = LABEL_LINES * line_height
        image_h = max(0, min(slot.height - MARGIN - labels_h, round(inner_w / THUMBNAIL_ASPECT)))
        frame_h = max(0, min(slot.height, image_h + labels_h + MARGIN))
        frame = Rect(slot.x, slot.y + (slot.height - frame_h) // 2, slot.width, frame_h)
        image = Rect(frame.x + MARGIN // 2, frame.y + MARGIN // 2, inner_w, image_h)
        lines = tuple(Rect(image.x, image.bottom + i * line_height, inner_w, line_height) for i in range(LABEL_LINES))
        cells.append(Cell(frame, image, lines))
    return cells


def ellipsize(text: str, font: Font, width: float) -> str:
    """text, or its longest start that fits in width with an ellipsis after it."""
    if font.getlength(text) <= width:
        return text
    low, high = 0, len(text)
    while low < high:  # the longest start that fits with the ellipsis
        middle = (low + high + 1) // 2
        if font.getlength(text[:middle] + ELLIPSIS) <= width:
            low = middle
        else:
            high = middle - 1
    return text[:low] + ELLIPSIS if font.getlength(ELLIPSIS) <= width else ""
