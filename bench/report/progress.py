"""How far a run has got: a progress bar with the step it is on and the
time left on a terminal, one timestamped line per step elsewhere (a log, CI)."""
from __future__ import annotations

import sys
import time
from types import TracebackType

from rich.console import Console
from rich.progress import (
    BarColumn,
    MofNCompleteColumn,
    Progress,
    TaskID,
    TextColumn,
    TimeElapsedColumn,
    TimeRemainingColumn,
)


class RunProgress:
    """Counts the run's steps; `step(what)` marks the previous one done and
    names the next. The total is known before the run starts."""

    def __init__(self, total_steps: int) -> None:
        self._console = Console(file=sys.stderr, highlight=False)
        self._live = self._console.is_terminal
        self._progress = Progress(
            TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
            TimeElapsedColumn(), TimeRemainingColumn(), console=self._console,
            disable=not self._live)
        self._task: TaskID | None = None
        self._total = total_steps
        self._started = 0

    def __enter__(self) -> RunProgress:
        self._progress.start()
        self._task = self._progress.add_task("starting", total=self._total)
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if self._task is not None and kind is None:
            self._progress.update(self._task, completed=self._total, description="done")
        self._progress.stop()

    def step(self, description: str) -> None:
        assert self._task is not None, "step() outside the with block"
        self._progress.update(self._task, completed=self._started, description=description)
        self._started += 1
        if not self._live:
            print(f"[bench {time.strftime('%H:%M:%S')}] ({self._started}/{self._total}) {description}",
                  file=sys.stderr, flush=True)
