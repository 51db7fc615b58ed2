"""A sender registry of the run's own.

With a namespace of its own no stray sender of the user or of another run
can be picked up, and the run's senders disturb nobody. The library keeps a
namespace's registry after its last sender has gone (for the next sender of
that namespace); nobody will use this one again, so the run removes what it
leaves in /dev/shm, by the object names the shared-memory layout gives.
"""
from __future__ import annotations

import contextlib
import glob
import os
import uuid
from collections.abc import Iterator


@contextlib.contextmanager
def private_namespace() -> Iterator[str]:
    namespace = "bench" + uuid.uuid4().hex[:16]
    os.environ["SPOUT_NAMESPACE"] = namespace  # children inherit it
    try:
        yield namespace
    finally:
        for path in glob.glob(f"/dev/shm/spout-{os.geteuid()}-{namespace}-*"):
            with contextlib.suppress(OSError):
                os.unlink(path)
