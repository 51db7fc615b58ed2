"""Where a run happened: enough to tell two machines' results apart."""
from __future__ import annotations

import os
import platform
import sys
from importlib import metadata

from bench.report.results import Machine


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _memory_gib() -> float | None:
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) / 2**20
    except OSError:
        pass
    return None


def _version(package: str) -> str | None:
    try:
        return metadata.version(package)
    except metadata.PackageNotFoundError:
        return None


def describe(gl_info: dict[str, object]) -> Machine:
    def text(name: str) -> str | None:  # what moderngl's ctx.info holds, if it holds it
        value = gl_info.get(name)
        return None if value is None else str(value)

    return Machine(
        cpu=_cpu_model(),
        cpus_online=os.cpu_count(),
        cpus_usable=len(os.sched_getaffinity(0)),
        memory_gib=_memory_gib(),
        kernel=platform.release(),
        os=platform.platform(),
        python=sys.version.split()[0],
        gl_renderer=text("GL_RENDERER"),
        gl_version=text("GL_VERSION"),
        packages={p: _version(p) for p in ("numpy", "moderngl", "PyOpenGL", "matplotlib", "rich", "vemo")},
    )
