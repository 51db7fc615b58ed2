"""Asks an X11 program's window to close, as a window manager's close button
does: a WM_DELETE_WINDOW message, through libX11 (ctypes, no extra package).

OBS 29 quits on SIGINT by closing its window from inside the signal
handler; a SIGINT that lands while its main thread is in malloc or in a
paint event deadlocks or crashes OBS (both seen here). The close message is
handled in OBS's event loop instead, as a user's click would be."""
from __future__ import annotations

import ctypes
import ctypes.util
import os

CLIENT_MESSAGE = 33
NO_EVENT_MASK = 0


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _Event(ctypes.Union):
    # XEvent is a union padded to 24 longs.
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def _xlib() -> ctypes.CDLL | None:
    path = ctypes.util.find_library("X11")
    if path is None:
        return None
    x = ctypes.CDLL(path)
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def _windows_named(x: ctypes.CDLL, display: int, window: int, prefix: bytes, found: list[int]) -> None:
    name = ctypes.c_char_p()
    if x.XFetchName(display, window, ctypes.byref(name)) and name.value is not None:
        if name.value.startswith(prefix):
            found.append(window)
        x.XFree(name)
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children = ctypes.POINTER(ctypes.c_ulong)()
    count = ctypes.c_uint()
    if not x.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                        ctypes.byref(count)):
        return
    try:
        for index in range(count.value):
            _windows_named(x, display, children[index], prefix, found)
    finally:
        if children:
            x.XFree(children)


def close_windows(display_env: dict[str, str], title_prefix: str) -> int:
    """Sends WM_DELETE_WINDOW to every window on the display whose title
    starts with `title_prefix`; returns how many got it (0 when the display
    cannot be opened or no window matches)."""
    x = _xlib()
    if x is None or "DISPLAY" not in display_env:
        return 0
    saved = os.environ.get("XAUTHORITY")
    if "XAUTHORITY" in display_env:
        os.environ["XAUTHORITY"] = display_env["XAUTHORITY"]  # read by XOpenDisplay
    try:
        display = x.XOpenDisplay(display_env["DISPLAY"].encode())
    finally:
        if saved is None:
            os.environ.pop("XAUTHORITY", None)
        else:
            os.environ["XAUTHORITY"] = saved
    if not display:
        return 0
    try:
        windows: list[int] = []
        _windows_named(x, display, x.XDefaultRootWindow(display), title_prefix.encode(), windows)
        protocols = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        delete = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        for window in windows:
            event = _Event()
            event.client.type = CLIENT_MESSAGE
            event.client.window = window
            event.client.message_type = protocols
            event.client.format = 32
            event.client.data[0] = delete
            event.client.data[1] = 0  # CurrentTime
            x.XSendEvent(display, window, 0, NO_EVENT_MASK, ctypes.byref(event))
        x.XFlush(display)
        return len(windows)
    finally:
        x.XCloseDisplay(display)
