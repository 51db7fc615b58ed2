"""A receiver that checks every frame it gets, for tests and receiver processes."""
from __future__ import annotations

import time

import _vemo_core
from e2e_frames import PixelFormat, as_array, check_frame, gl_state


class CheckingReceiver:
    """Receives into a moderngl texture through `_vemo_core.ReceiverWrapper`
    and checks each delivered frame bit for bit.

    When the library reports a new size, the texture is reallocated at it,
    as an application would, and the next receive fills it. `seed` is the
    picture seed of the sender, or of each sender by name when the receiver
    may be handed more than one.
    """

    def __init__(self, ctx, fmt: PixelFormat, sender_name: str = "", seed: int | dict[str, int] = 0,
                 size=(1, 1)):
        self.ctx = ctx
        self.fmt = fmt
        self.seed = seed
        self.wrapper = _vemo_core.ReceiverWrapper(sender_name)
        self.texture = fmt.texture(ctx, size)
        self.frames: list[int] = []        # frame numbers checked, in order
        self.reported_sizes: list[tuple[int, int]] = []  # sizes that made us reallocate
        self.last_refusal: str | None = None

    def poll(self) -> int | None:
        """One receive. The frame number now in the texture (checked), or
        None when the library refused or reported a new size."""
        state_before = gl_state()
        try:
            width, height = self.wrapper.receive_texture(self.texture.glo)
        except RuntimeError as refusal:
            self.last_refusal = str(refusal)
            return None
        finally:
            assert gl_state() == state_before, "receive_texture changed OpenGL state"
        if (width, height) != self.texture.size:
            self.reported_sizes.append((width, height))
            self.texture.release()
            self.texture = self.fmt.texture(self.ctx, (width, height))
            return None
        pixels = as_array(self.fmt, self.texture.read(), width, height)
        seed = self.seed
        if isinstance(seed, dict):
            seed = seed[self.wrapper.get_active_sender()]
        frame = check_frame(self.fmt, pixels, seed)
        self.frames.append(frame)
        return frame

    def wait_for_frame(self, at_least: int = 1, timeout: float = 10.0, interval: float = 0.005,
                       sender: str | None = None) -> int:
        """Polls until the texture holds frame `at_least` or a later one (of
        `sender`, when given)."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.poll()
            if (frame is not None and frame >= at_least
                    and (sender is None or self.wrapper.get_active_sender() == sender)):
                return frame
            if time.monotonic() > deadline:
                raise TimeoutError(
                    f"no frame >= {at_least} within {timeout}s; frames so far {self.frames[-5:]}, "
                    f"last refusal {self.last_refusal!r}, sizes reported {self.reported_sizes}")
            time.sleep(interval)

    def release(self) -> None:
        self.texture.release()


def wait_until(predicate, timeout: float = 10.0, interval: float = 0.02, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} not met within {timeout}s")
        time.sleep(interval)
