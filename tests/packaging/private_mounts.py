"""Running a command with some of the machine's files out of sight: in a
private mount namespace (unshare -m) an empty directory is bind-mounted over
each hidden directory and /dev/null over each hidden file, so the command sees
the machine as if the packages that own them were not installed. Nothing
outside the command's namespace changes. Needs root (CAP_SYS_ADMIN) and
util-linux's unshare."""
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from collections.abc import Iterable, Sequence
from pathlib import Path

# Binds each path before "--" over with an empty directory or /dev/null, then
# runs what follows "--". Paths and the command arrive as arguments, never
# as shell text.
_HIDE_THEN_RUN = r'''
set -e
empty=$1; shift
while [ "$1" != "--" ]; do
  if [ -d "$1" ]; then mount --bind "$empty" "$1"; else mount --bind /dev/null "$1"; fi
  shift
done
shift
exec "$@"
'''


def can_hide() -> str | None:
    """Why hiding is impossible here, or None when it works."""
    if os.geteuid() != 0:
        return "hiding files in a mount namespace needs root"
    if shutil.which("unshare") is None:
        return "needs util-linux's unshare"
    return None


def run_hidden(hidden: Iterable[Path], command: Sequence[str | Path],
               **options: object) -> subprocess.CompletedProcess[str]:
    """subprocess.run of the command with the existing paths of `hidden` out
    of sight."""
    present = [str(p) for p in hidden if p.exists() or p.is_symlink()]
    with tempfile.TemporaryDirectory(prefix="vemo-empty-") as empty:
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", _HIDE_THEN_RUN, "sh",
             empty, *present, "--", *(str(c) for c in command)],
            text=True, **options)  # type: ignore[call-overload]


LIBDIR = Path("/usr/lib/x86_64-linux-gnu")

# What Debian's EGL, OpenGL, GLES and X11 development packages put where a
# build would look: headers, pkg-config files and the unversioned link names.
GL_DEVELOPMENT_FILES = [
    *(Path("/usr/include") / d for d in ("EGL", "GL", "GLES", "GLES2", "GLES3", "KHR", "X11")),
    *(LIBDIR / "pkgconfig" / f"{name}.pc" for name in ("egl", "gl", "glesv1_cm", "glesv2", "glx",
                                                        "opengl", "x11")),
    *(LIBDIR / f"lib{name}.so" for name in ("EGL", "GL", "GLESv1_CM", "GLESv2", "GLX", "OpenGL",
                                            "X11")),
]


def system_libepoxy() -> list[Path]:
    """Every name the system's libepoxy is found by."""
    return sorted(LIBDIR.glob("libepoxy.so*"))
