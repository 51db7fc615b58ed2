"""Images that differ in every pixel and channel, for sender and receiver
processes to build alike, and what a receiver must get from each.

`image(kind, width, height, seed)` is the picture a sender sends, top row
first; `kind` names its dtype, channels and channel order, e.g. "uint8-bgr"
(OpenCV's usual frame), "uint8-grey" (shape (height, width)),
"float16-rgba". `view(array, how)` gives the same picture in other memory
layouts. `expected(kind, ...)` is what every receiver gets from it: the
published frame, RGBA, top row first.
"""
from __future__ import annotations

import time

import numpy as np

KINDS = ("uint8-grey", "uint8-rgb", "uint8-bgr", "uint8-rgba", "uint8-bgra",
         "float16-rgba", "float16-bgra", "float32-rgba", "float32-bgra")
VIEWS = ("contiguous", "bottom-first", "padded-rows", "scattered-pixels")


def dtype_of(kind: str) -> np.dtype:
    return np.dtype(kind.split("-")[0])


def channel_order(kind: str) -> str:
    return "bgr" if kind.endswith(("bgr", "bgra")) else "rgb"


def image(kind: str, width: int, height: int, seed: int) -> np.ndarray:
    dtype, layout = dtype_of(kind), kind.split("-")[1]
    rng = np.random.default_rng(seed)
    channels = {"grey": 1, "rgb": 3, "bgr": 3, "rgba": 4, "bgra": 4}[layout]
    shape = (height, width) if channels == 1 else (height, width, channels)
    if dtype == np.uint8:
        return rng.integers(0, 256, size=shape, dtype=np.uint8)
    # Signs, tiny and huge values, and a negative zero: any conversion shows.
    values = (rng.standard_normal(shape) * 10.0 ** rng.integers(-6, 4, size=shape)).astype(dtype)
    values.flat[0] = -0.0
    return values


def view(array: np.ndarray, how: str) -> np.ndarray:
    """The same picture in another memory layout."""
    if how == "contiguous":
        return array
    if how == "bottom-first":  # a flipped view: negative row stride
        return np.ascontiguousarray(array[::-1])[::-1]
    height, width = array.shape[:2]
    if how == "padded-rows":
        wider = np.zeros((height, width + 3, *array.shape[2:]), array.dtype)
        wider[:, :width] = array
        return wider[:, :width]
    if how == "scattered-pixels":  # pixels not packed within a row: the package copies
        spread = np.zeros((height, 2 * width, *array.shape[2:]), array.dtype)
        spread[:, ::2] = array
        return spread[:, ::2]
    raise ValueError(how)


def expected(kind: str, width: int, height: int, seed: int) -> np.ndarray:
    """The published frame of image(kind, ...): (height, width, 4), RGBA,
    uint8 for the 8-bit kinds (alpha 255 where the image has none)."""
    sent = image(kind, width, height, seed)
    if sent.ndim == 2:
        sent = np.repeat(sent[..., None], 3, axis=2)
    if channel_order(kind) == "bgr":
        sent = np.concatenate([sent[..., 2::-1], sent[..., 3:]], axis=2)
    if sent.shape[2] == 3:
        sent = np.concatenate([sent, np.full((height, width, 1), 255, np.uint8)], axis=2)
    return sent


def same_bits(got: np.ndarray, want: np.ndarray) -> bool:
    """Equal bit for bit (so -0.0 differs from 0.0, and NaNs compare)."""
    return (got.dtype == want.dtype and got.shape == want.shape and
            np.array_equal(np.ascontiguousarray(got).view(np.uint8),
                           np.ascontiguousarray(want).view(np.uint8)))


def receive_new(receiver, out=None, channel_order="rgb", timeout: float = 10.0) -> np.ndarray:
    """The next frame the receiver has not received yet; waits for it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = receiver.receive(out=out, channel_order=channel_order)
        if got is not None:
            return got
        time.sleep(0.002)
    raise TimeoutError(f"no new frame within {timeout}s")
