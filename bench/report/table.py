"""The one way the benchmark draws a table: rich's, as text for the
terminal or as a Markdown table for ratios.md."""
from __future__ import annotations

import io
from collections.abc import Sequence

from rich import box
from rich.console import Console
from rich.table import Table
from rich.text import Text


def render(header: Sequence[str], sections: Sequence[tuple[str, Sequence[Sequence[str]]]],
           markdown: bool = False) -> str:
    """A table with a label column then one right-aligned column per entry
    of header[1:]; the sections, (title, rows), are groups of rows drawn
    apart under their title (Markdown has no sections: one run of rows).
    Cells are shown as given, never read as rich markup ("[p10-p90]" stays
    text)."""
    table = Table(box=box.MARKDOWN if markdown else box.SIMPLE_HEAD, show_edge=markdown,
                  pad_edge=markdown, highlight=False)
    for index, title in enumerate(header):
        table.add_column(Text(title), justify="left" if index == 0 else "right", no_wrap=True)
    for number, (title, rows) in enumerate(sections):
        if not markdown:
            if number:
                table.add_section()
            if title:
                table.add_row(Text(title, style="bold"))
        for row in rows:
            table.add_row(*(Text(cell) for cell in row))
    out = io.StringIO()
    Console(file=out, width=100_000, color_system=None, force_terminal=False).print(table)
    return "\n".join(line.rstrip() for line in out.getvalue().splitlines() if line.strip())
