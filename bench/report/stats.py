"""Summaries of per-frame samples: median and spread."""
from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from bench.report.results import Summary


def summarize(samples: Sequence[float] | np.ndarray) -> Summary | None:
    """Median, p10, p90, mean and count of the samples; None when empty."""
    values = np.asarray(samples, dtype=np.float64)
    values = values[np.isfinite(values)]
    if values.size == 0:
        return None
    p10, median, p90 = np.percentile(values, [10, 50, 90])
    return Summary(median=float(median), p10=float(p10), p90=float(p90),
                   mean=float(values.mean()), n=int(values.size))


def median_of(summary: Summary | None) -> float | None:
    return None if summary is None else summary.median


def ratio(numerator: float | None, denominator: float | None) -> float | None:
    if numerator is None or denominator is None or denominator <= 0:
        return None
    return numerator / denominator
