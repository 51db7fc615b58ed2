"""What the package accepts as an image, and which library layout it is.

Every refusal names what is wrong, so that a caller can fix the call; the
library never sees an image these checks refused.
"""
from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from vemo import _native

DTYPES = (np.dtype(np.uint8), np.dtype(np.float16), np.dtype(np.float32))
CHANNEL_ORDERS = ("rgb", "bgr")
# The largest width or height the library publishes.
MAX_SIDE = 16384

_FLOAT_LAYOUTS = {np.dtype(np.float16): _native.RGBA16F, np.dtype(np.float32): _native.RGBA32F}
_BYTE_LAYOUTS = {
    (1, "rgb"): _native.GRAY8, (1, "bgr"): _native.GRAY8,
    (3, "rgb"): _native.RGB8, (3, "bgr"): _native.BGR8,
    (4, "rgb"): _native.RGBA8, (4, "bgr"): _native.BGRA8,
}


def name_status(name: str) -> tuple[int, bytes]:
    """The library's verdict on a name (one of _native.STATUS_*), and the
    bytes it judged: text decoded with surrogateescape (as sys.argv is)
    stands for the bytes it was decoded from, any other lone surrogate for
    the invalid UTF-8 it would be. A str that holds surrogates is no text a
    sender can be given, whatever bytes they stand for."""
    try:
        encoded = name.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        encoded = name.encode("utf-8", "surrogatepass")
    status = _native.check_sender_name(encoded)
    if status == _native.STATUS_OK and encoded != name.encode("utf-8", "surrogatepass"):
        status = _native.STATUS_NAME_NOT_UTF8
    return status, encoded


def sender_name(name: str) -> str:
    """A name a sender may publish under, by the library's own rule (1 to
    255 bytes of UTF-8, no NUL)."""
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    status, encoded = name_status(name)
    if status == _native.STATUS_OK:
        return name
    if status == _native.STATUS_NAME_EMPTY:
        raise ValueError("name must not be empty")
    if status == _native.STATUS_NAME_TOO_LONG:
        raise ValueError(f"name is {len(encoded)} bytes long in UTF-8: at most {_native.MAX_NAME_BYTES}")
    if "\0" in name:
        raise ValueError("name must not contain a NUL character")
    raise ValueError(f"name {name!r} is not valid UTF-8 text (it holds a lone surrogate)")


def receiver_name(name: str) -> str:
    """A name a receiver may look for: "" for the active sender, else any
    text; one that no sender can take only finds none. A NUL would end it
    early on the way into the library."""
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    if "\0" in name:
        raise ValueError("name must not contain a NUL character")
    return name


def texture_id(texture_id: int) -> int:
    """An OpenGL texture name as GL takes one: a GLuint, 0 naming none."""
    if isinstance(texture_id, bool) or not isinstance(texture_id, int) or not 0 < texture_id < 2**32:
        raise ValueError(f"texture_id must be an OpenGL texture name (a positive int), not {texture_id!r}")
    return texture_id


def flag(value: bool, what: str) -> bool:
    """A switch: a bool only, so that a stray argument (a size, a name) in
    its place is refused rather than read as true."""
    if not isinstance(value, bool):
        raise TypeError(f"{what} must be a bool, not {type(value).__name__}")
    return value


def channel_order(order: str) -> str:
    if order not in CHANNEL_ORDERS:
        raise ValueError(f"channel_order must be 'rgb' or 'bgr', not {order!r}")
    return order


def dtype_of(dtype: npt.DTypeLike) -> np.dtype[Any]:
    try:
        found = np.dtype(dtype)
    except TypeError as error:
        raise ValueError(f"dtype {dtype!r} is not a numpy dtype") from error
    if found not in DTYPES:
        raise ValueError(f"dtype {found} is not supported: use uint8, float16 or float32")
    return found


def size(width: int, height: int) -> tuple[int, int]:
    for what, value in (("width", width), ("height", height)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
        if value < 1:
            raise ValueError(f"{what} must be at least 1, not {value}")
        if value > MAX_SIDE:
            raise ValueError(f"{what} {value} is too large: at most {MAX_SIDE}")
    return int(width), int(height)


def as_image(image: Any) -> np.ndarray[Any, Any]:
    """The caller's image as an array over the same memory, checked."""
    if isinstance(image, np.ndarray):
        array: np.ndarray[Any, Any] = image
    else:
        try:
            # The buffer protocol first: numpy would take bytes for one string.
            array = np.asarray(memoryview(image))
        except TypeError:
            array = np.asarray(image)  # e.g. __array_interface__, as PIL images have
        if array.dtype == object:
            raise TypeError(f"image must be a numpy array or support the buffer protocol, "
                            f"not {type(image).__name__}")
    if array.ndim not in (2, 3):
        raise ValueError(f"image must have shape (height, width) or (height, width, channels), "
                         f"not {array.shape}")
    if array.shape[0] == 0 or array.shape[1] == 0:
        raise ValueError(f"image is empty: shape {array.shape}")
    size(array.shape[1], array.shape[0])
    dtype_of(array.dtype)
    return array


def channels_of(array: np.ndarray[Any, Any]) -> int:
    return 1 if array.ndim == 2 else int(array.shape[2])


def send_layout(array: np.ndarray[Any, Any], order: str) -> int:
    channels = channels_of(array)
    if array.dtype == np.uint8:
        layout = _BYTE_LAYOUTS.get((channels, order))
        if layout is None:
            raise ValueError(f"a uint8 image must have 1, 3 or 4 channels, not {channels}")
        return layout
    if channels != 4:
        raise ValueError(f"a {array.dtype} image must have 4 channels (RGBA), not {channels}")
    return _FLOAT_LAYOUTS[array.dtype]


def float_layout(dtype: np.dtype[Any]) -> int:
    return _FLOAT_LAYOUTS[dtype]


def slot_layout(dtype: np.dtype[Any]) -> int:
    return _native.RGBA8 if dtype == np.uint8 else _FLOAT_LAYOUTS[dtype]


def rows_are_packed(array: np.ndarray[Any, Any]) -> bool:
    """Whether the library can read or write the array in place: pixels
    packed within each row, rows any distance apart (either way) as long as
    they do not overlap."""
    pixel = array.itemsize * channels_of(array)
    packed = array.strides[1] == pixel and (array.ndim == 2 or array.strides[2] == array.itemsize)
    return packed and (array.shape[0] == 1 or abs(array.strides[0]) >= pixel * array.shape[1])
