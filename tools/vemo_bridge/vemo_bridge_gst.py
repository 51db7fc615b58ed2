"""GStreamer pipelines run inside the bridge's own process, through the C
interface of libgstreamer (ctypes), not gst-launch-1.0.

The reason is the SRT passphrase: gst-launch-1.0 takes properties on its
command line, which every user sees in `ps`. Here the pipeline is parsed from
the same checked, quoted tokens, and the secret goes straight into the element
with g_object_set, never into text. No PyGObject is needed, so the bridge runs
on any Python the machine has.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import threading
import time
from collections.abc import Callable

_MESSAGE_EOS = 1 << 0
_MESSAGE_ERROR = 1 << 1
_MESSAGE_WARNING = 1 << 2
_STATE_NULL, _STATE_PLAYING = 1, 4
_STATE_CHANGE_FAILURE = 0
_PAD_PROBE_TYPE_BUFFER = 1 << 4
_PAD_PROBE_DROP, _PAD_PROBE_OK = 0, 1
_MAP_READ = 1


class GError(ctypes.Structure):
    _fields_ = [("domain", ctypes.c_uint32), ("code", ctypes.c_int), ("message", ctypes.c_char_p)]


class _MiniObject(ctypes.Structure):
    _fields_ = [("type", ctypes.c_size_t), ("refcount", ctypes.c_int), ("lockstate", ctypes.c_int),
                ("flags", ctypes.c_uint), ("copy", ctypes.c_void_p), ("dispose", ctypes.c_void_p),
                ("free", ctypes.c_void_p), ("priv_uint", ctypes.c_uint), ("priv_pointer", ctypes.c_void_p)]


class _Message(ctypes.Structure):
    # The public head of GstMessage (gst/gstmessage.h), stable across 1.x.
    _fields_ = [("mini_object", _MiniObject), ("type", ctypes.c_int), ("timestamp", ctypes.c_uint64),
                ("src", ctypes.c_void_p)]


class GstUnavailable(RuntimeError):
    """libgstreamer cannot be loaded or initialised."""


class PipelineError(RuntimeError):
    """The pipeline could not be made or stopped with an error."""


_lib: dict[str, ctypes.CDLL] = {}
_init_lock = threading.Lock()


def _load(name: str, soname: str) -> ctypes.CDLL:
    try:
        return ctypes.CDLL(soname)
    except OSError:
        found = ctypes.util.find_library(name)
        if found is None:
            raise GstUnavailable(f"{soname} is not installed (Debian: libgstreamer1.0-0)") from None
        return ctypes.CDLL(found)


def gst() -> ctypes.CDLL:
    """libgstreamer-1.0, initialised once, with the prototypes used here."""
    with _init_lock:
        if "gst" in _lib:
            return _lib["gst"]
        # GStreamer links libunwind, whose _Unwind_Resume would otherwise
        # serve the C++ libraries its plugins load (libsrt unwinds an
        # exception at each refused handshake) and abort them: GCC's
        # unwinder, made global first, is the one they find.
        try:
            ctypes.CDLL("libgcc_s.so.1", mode=ctypes.RTLD_GLOBAL)
        except OSError:
            pass
        lib = _load("gstreamer-1.0", "libgstreamer-1.0.so.0")
        gobject = _load("gobject-2.0", "libgobject-2.0.so.0")
        glib = _load("glib-2.0", "libglib-2.0.so.0")
        vp, cp = ctypes.c_void_p, ctypes.c_char_p
        for name, restype, argtypes in [
            ("gst_init_check", ctypes.c_int, [vp, vp, ctypes.POINTER(ctypes.POINTER(GError))]),
            ("gst_parse_launchv", vp, [ctypes.POINTER(cp), ctypes.POINTER(ctypes.POINTER(GError))]),
            ("gst_bin_get_by_name", vp, [vp, cp]),
            ("gst_element_set_state", ctypes.c_int, [vp, ctypes.c_int]),
            ("gst_element_get_bus", vp, [vp]),
            ("gst_element_get_static_pad", vp, [vp, cp]),
            ("gst_element_send_event", ctypes.c_int, [vp, vp]),
            ("gst_event_new_eos", vp, []),
            ("gst_bus_timed_pop_filtered", ctypes.POINTER(_Message), [vp, ctypes.c_uint64, ctypes.c_int]),
            ("gst_message_parse_error", None, [vp, ctypes.POINTER(ctypes.POINTER(GError)), ctypes.POINTER(cp)]),
            ("gst_message_parse_warning", None, [vp, ctypes.POINTER(ctypes.POINTER(GError)), ctypes.POINTER(cp)]),
            ("gst_mini_object_unref", None, [vp]),
            ("gst_object_unref", None, [vp]),
            ("gst_object_get_name", vp, [vp]),
            ("gst_pad_add_probe", ctypes.c_ulong, [vp, ctypes.c_int, vp, vp, vp]),
            ("gst_pad_get_current_caps", vp, [vp]),
            ("gst_caps_get_structure", vp, [vp, ctypes.c_uint]),
            ("gst_structure_get_int", ctypes.c_int, [vp, cp, ctypes.POINTER(ctypes.c_int)]),
            ("gst_buffer_get_size", ctypes.c_size_t, [vp]),
        ]:
            function = getattr(lib, name)
            function.restype, function.argtypes = restype, argtypes
        glib.g_error_free.argtypes = [ctypes.POINTER(GError)]
        glib.g_free.argtypes = [vp]
        error = ctypes.POINTER(GError)()
        if not lib.gst_init_check(None, None, ctypes.byref(error)):
            text = error.contents.message.decode(errors="replace") if error else "unknown reason"
            raise GstUnavailable(f"GStreamer could not start: {text}")
        _lib.update(gst=lib, gobject=gobject, glib=glib)
        return lib


def _take_error(error: ctypes.POINTER(GError)) -> str:  # type: ignore[valid-type]
    if not error:
        return "unknown error"
    text = error.contents.message.decode("utf-8", "replace") if error.contents.message else "unknown error"
    _lib["glib"].g_error_free(error)
    return text


def set_string(element: int, prop: str, value: str) -> None:
    _lib["gobject"].g_object_set(ctypes.c_void_p(element), prop.encode(), ctypes.c_char_p(value.encode()),
                                 ctypes.c_void_p(None))


def set_int(element: int, prop: str, value: int) -> None:
    _lib["gobject"].g_object_set(ctypes.c_void_p(element), prop.encode(), ctypes.c_int(value),
                                 ctypes.c_void_p(None))


# Probe callbacks, kept alive as long as the process: GStreamer
# may call them from its threads until the pipeline is gone.
_PROBE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


class _ProbeInfo(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("id", ctypes.c_ulong), ("data", ctypes.c_void_p)]


class Pipeline:
    """A parsed pipeline; `run` plays it until EOS, an error or `stop`."""

    def __init__(self, tokens: list[str]):
        lib = gst()
        self._lib = lib
        argv = (ctypes.c_char_p * (len(tokens) + 1))(*[t.encode() for t in tokens], None)
        error = ctypes.POINTER(GError)()
        self._pipeline = lib.gst_parse_launchv(argv, ctypes.byref(error))
        if error:  # a parse may return a pipeline and an error together
            text = _take_error(error)
            if self._pipeline:
                lib.gst_object_unref(self._pipeline)
            raise PipelineError(f"the pipeline could not be made: {text}")
        if not self._pipeline:
            raise PipelineError("the pipeline could not be made")
        self._callbacks: list[object] = []
        self._stop = threading.Event()
        self._playing_since: float | None = None

    def element(self, name: str) -> int:
        found = self._lib.gst_bin_get_by_name(self._pipeline, name.encode())
        if not found:
            raise PipelineError(f"no element {name!r} in the pipeline")
        self._lib.gst_object_unref(found)  # the pipeline keeps its own reference
        return found

    def check_frame_sizes(self, element_name: str, bytes_per_pixel: int, report: Callable[[str], None]) -> None:
        """Drops, with a message, every buffer reaching `element_name` whose size
        is not what its caps promise (packed rows), so that no frame is cropped or
        read beyond its end."""
        lib = self._lib
        pad = lib.gst_element_get_static_pad(self.element(element_name), b"sink")

        def probe(pad_, info, _data):
            buffer = ctypes.cast(info, ctypes.POINTER(_ProbeInfo)).contents.data
            caps = lib.gst_pad_get_current_caps(pad_)
            if not caps:
                return _PAD_PROBE_OK
            width, height = ctypes.c_int(0), ctypes.c_int(0)
            structure = lib.gst_caps_get_structure(caps, 0)
            lib.gst_structure_get_int(structure, b"width", ctypes.byref(width))
            lib.gst_structure_get_int(structure, b"height", ctypes.byref(height))
            lib.gst_mini_object_unref(caps)
            expected = width.value * height.value * bytes_per_pixel
            got = lib.gst_buffer_get_size(buffer)
            if got != expected:
                report(f"a frame of {got} bytes was refused: {width.value}x{height.value} RGBA is {expected}")
                return _PAD_PROBE_DROP
            return _PAD_PROBE_OK
        callback = _PROBE(probe)
        self._callbacks.append(callback)
        lib.gst_pad_add_probe(pad, _PAD_PROBE_TYPE_BUFFER, ctypes.cast(callback, ctypes.c_void_p), None, None)
        lib.gst_object_unref(pad)

    def stop(self) -> None:
        """Asks `run` to finish; safe from a signal handler or another thread."""
        self._stop.set()

    def run(self, on_warning: Callable[[str], None]) -> None:
        """Plays until end of stream or `stop`; raises PipelineError on an error."""
        lib = self._lib
        if lib.gst_element_set_state(self._pipeline, _STATE_PLAYING) == _STATE_CHANGE_FAILURE:
            error = self._pop_error(0)
            lib.gst_element_set_state(self._pipeline, _STATE_NULL)
            raise PipelineError(error or "the pipeline could not start")
        bus = lib.gst_element_get_bus(self._pipeline)
        try:
            eos_sent_at: float | None = None
            while True:
                if self._stop.is_set() and eos_sent_at is None:
                    # An end of stream lets vemosink withdraw its sender and
                    # muxers finish; a second later the pipeline stops anyway.
                    lib.gst_element_send_event(self._pipeline, lib.gst_event_new_eos())
                    eos_sent_at = time.monotonic()
                if eos_sent_at is not None and time.monotonic() - eos_sent_at > 1.0:
                    return
                message = lib.gst_bus_timed_pop_filtered(bus, 100_000_000,
                                                         _MESSAGE_EOS | _MESSAGE_ERROR | _MESSAGE_WARNING)
                if not message:
                    continue
                kind = message.contents.type
                try:
                    if kind == _MESSAGE_EOS:
                        return
                    text = self._parse(message, error=kind == _MESSAGE_ERROR)
                    if kind == _MESSAGE_ERROR:
                        raise PipelineError(text)
                    on_warning(text)
                finally:
                    lib.gst_mini_object_unref(message)
        finally:
            lib.gst_object_unref(bus)
            lib.gst_element_set_state(self._pipeline, _STATE_NULL)

    def _pop_error(self, timeout_ns: int) -> str | None:
        bus = self._lib.gst_element_get_bus(self._pipeline)
        message = self._lib.gst_bus_timed_pop_filtered(bus, timeout_ns, _MESSAGE_ERROR)
        self._lib.gst_object_unref(bus)
        if not message:
            return None
        text = self._parse(message, error=True)
        self._lib.gst_mini_object_unref(message)
        return text

    def _parse(self, message, error: bool) -> str:
        gerror = ctypes.POINTER(GError)()
        debug = ctypes.c_char_p()
        parse = self._lib.gst_message_parse_error if error else self._lib.gst_message_parse_warning
        parse(ctypes.cast(message, ctypes.c_void_p), ctypes.byref(gerror), ctypes.byref(debug))
        detail = ""
        if debug:
            # The debug text's last line is the element's own reason
            # ("bind failed: Address already in use"); the rest is its source
            # file and object path.
            lines = (debug.value or b"").decode("utf-8", "replace").strip().splitlines()
            if len(lines) > 1:
                detail = f" ({lines[-1].strip()})"
            _lib["glib"].g_free(ctypes.cast(debug, ctypes.c_void_p))
        source = message.contents.src
        name = self._lib.gst_object_get_name(source) if source else None
        element = ctypes.cast(name, ctypes.c_char_p).value.decode("utf-8", "replace") if name else "pipeline"
        if name:
            _lib["glib"].g_free(name)
        return f"{element}: {_take_error(gerror)}{detail if error else ''}"

    def close(self) -> None:
        if self._pipeline:
            self._lib.gst_element_set_state(self._pipeline, _STATE_NULL)
            self._lib.gst_object_unref(self._pipeline)
            self._pipeline = None
