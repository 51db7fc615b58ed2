"""Fixed figures of an earlier commit, for the goals that ask for its rate
back: commit 731415b, the last reviewed one before texture receives copied
each frame twice.

Measured with this benchmark (`--quick`, `--e2e-seconds 4 --e2e-rounds 4`,
1920x1080 and 3840x2160 RGBA8) and that commit's `_vemo_core` built for the
same Python and put first on PYTHONPATH, three runs alternating with runs of
this tree's module, on 2026-12-18; the median of its three runs. Machine: an
8-vCPU AMD EPYC virtual machine with 24 GiB, Mesa llvmpipe (LLVM 15.0.6),
CPython 3.13.0, shared with other developers (load average 8 to 17 during
those runs). A run under other load compares rates made under different
conditions: read the ratio as a rough one. To measure again side by side:

    git worktree add /tmp/old 731415b && (cd /tmp/old && bash scripts/setup.sh 3.13)
    mkdir /tmp/old-module && cp /tmp/old/.venv-3.13/lib/python3.13/site-packages/_vemo_core.*.so /tmp/old-module/
    PYTHONPATH=/tmp/old-module python -m bench --quick ...   # alternating with runs without it

or, for the end-to-end rates alone, in alternating rounds with their load:

    python -m bench.measure.side_by_side --other /tmp/old-module
"""
from __future__ import annotations

COMMIT = "731415b"
MACHINE = "8-vCPU AMD EPYC VM, llvmpipe, load 8-17"
# End to end, two processes: frames delivered per second, by configuration.
E2E_DELIVERED_FPS: dict[str, float] = {
    "1920x1080_rgba8": 724.4,
    "3840x2160_rgba8": 154.4,
}
