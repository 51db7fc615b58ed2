"""How an OBS of the tests must end: quit when asked, with exit code 0.

One exception: a crash in OBS's own teardown, after it has said it is
shutting down, with none of vemo's code on the faulting thread's stack.
OBS 29 crashed so in Qt's painting when it was asked to quit with SIGINT
(its handler closes the window inside the signal handler); it is now asked
through its window instead (bench/hosts/x11_close.py), and this stays as the net
for what OBS may still do by itself. OBS runs under gdb in the tests so that
such a crash can be told apart from one of ours: it is reported as a
warning with its backtrace, and any other crash, or any other exit code,
fails the test."""
from __future__ import annotations

import warnings

from bench.hosts.obs_studio import crash_in


def check_quit(log: str, returncode: int) -> bool:
    """Fails on a bad end of the OBS whose output `log` is; True when it
    ended cleanly, False when OBS crashed in its own teardown (then its
    end-of-run summary is missing)."""
    crash = crash_in(log)
    if crash is not None and crash.while_shutting_down and not crash.in_vemo:
        warnings.warn(f"OBS crashed ({crash.signal_name}) in its own code while shutting down, with no vemo "
                      f"frame on the faulting thread:\n{crash.faulting_thread}", stacklevel=2)
        return False
    detail = crash.faulting_thread if crash is not None else "\n".join(log.splitlines()[-60:])
    assert returncode == 0, f"OBS exited with {returncode}:\n{detail}"
    return True
