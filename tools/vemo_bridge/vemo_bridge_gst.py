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
_PAD_PROBE_TYPE_BUFFER_LIST = 1 << 5
_BUFFER_COPY_TIMESTAMPS = 1 << 1
_PAD_PROBE_DROP, _PAD_PROBE_OK = 0, 1
_MAP_READ, _MAP_WRITE = 1, 2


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
            ("gst_buffer_map", ctypes.c_int, [vp, vp, ctypes.c_int]),
            ("gst_buffer_unmap", None, [vp, vp]),
            ("gst_mini_object_make_writable", vp, [vp]),
            ("gst_buffer_list_length", ctypes.c_uint, [vp]),
            ("gst_buffer_list_get", vp, [vp, ctypes.c_uint]),
            ("gst_buffer_list_calculate_size", ctypes.c_size_t, [vp]),
            ("gst_buffer_list_remove", None, [vp, ctypes.c_uint, ctypes.c_uint]),
            ("gst_buffer_list_insert", None, [vp, ctypes.c_int, vp]),
            ("gst_buffer_new_allocate", vp, [vp, ctypes.c_size_t, vp]),
            ("gst_buffer_extract", ctypes.c_size_t, [vp, ctypes.c_size_t, vp, ctypes.c_size_t]),
            ("gst_buffer_copy_into", ctypes.c_int, [vp, vp, ctypes.c_int, ctypes.c_size_t, ctypes.c_size_t]),
        ]:
            function = getattr(lib, name)
            function.restype, function.argtypes = restype, argtypes
        gobject.g_signal_connect_data.restype = ctypes.c_ulong
        gobject.g_signal_connect_data.argtypes = [vp, cp, vp, vp, vp, ctypes.c_int]
        glib.g_error_free.argtypes = [ctypes.POINTER(GError)]
        glib.g_free.argtypes = [vp]
        error = ctypes.POINTER(GError)()
        if not lib.gst_init_check(None, None, ctypes.byref(error)):
            text = error.contents.message.decode(errors="replace") if error else "unknown reason"
            raise GstUnavailable(f"GStreamer could not start: {text}")
        _lib.update(gst=lib, gobject=gobject, glib=glib)
        try:
            video = _load("gstvideo-1.0", "libgstvideo-1.0.so.0")
            video.gst_video_event_new_upstream_force_key_unit.restype = vp
            video.gst_video_event_new_upstream_force_key_unit.argtypes = [ctypes.c_uint64, ctypes.c_int,
                                                                          ctypes.c_uint]
            lib.gst_pad_send_event.restype, lib.gst_pad_send_event.argtypes = ctypes.c_int, [vp, vp]
            _lib["video"] = video
        except (GstUnavailable, AttributeError):
            pass  # no key frame on request: a receiver waits for the next one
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


_CLOCK_TIME_NONE = 2**64 - 1
# srtsink's caller-added and caller-removed: (element, unused, GSocketAddress, data).
_CALLER_SIGNAL = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

# Probe callbacks, kept alive as long as the process: GStreamer
# may call them from its threads until the pipeline is gone.
_PROBE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


class _ProbeInfo(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("id", ctypes.c_ulong), ("data", ctypes.c_void_p)]


class _MapInfo(ctypes.Structure):
    # GstMapInfo (gst/gstmemory.h), stable across 1.x.
    _fields_ = [("memory", ctypes.c_void_p), ("flags", ctypes.c_int), ("data", ctypes.c_void_p),
                ("size", ctypes.c_size_t), ("maxsize", ctypes.c_size_t), ("user_data", ctypes.c_void_p * 4),
                ("_gst_reserved", ctypes.c_void_p * 4)]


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

    def map_buffers(self, element_name: str, pad_name: str, handle: Callable[[int, int], None],
                    write: bool = False) -> None:
        """Calls `handle(address, size)` with the bytes of each buffer that
        passes the element's pad, mapped for the call only; with `write`, the
        buffer is made writable first (copied if another holds it)."""
        lib = self._lib
        pad = lib.gst_element_get_static_pad(self.element(element_name), pad_name.encode())
        if not pad:
            raise PipelineError(f"{element_name} has no pad {pad_name!r}")

        def probe(_pad, info, _data):
            probed = ctypes.cast(info, ctypes.POINTER(_ProbeInfo)).contents
            if write:
                probed.data = lib.gst_mini_object_make_writable(probed.data)
            mapped = _MapInfo()
            if not lib.gst_buffer_map(probed.data, ctypes.byref(mapped), _MAP_READ | (_MAP_WRITE if write else 0)):
                return _PAD_PROBE_OK
            try:
                handle(mapped.data, mapped.size)
            finally:
                lib.gst_buffer_unmap(probed.data, ctypes.byref(mapped))
            return _PAD_PROBE_OK
        callback = _PROBE(probe)
        self._callbacks.append(callback)
        lib.gst_pad_add_probe(pad, _PAD_PROBE_TYPE_BUFFER, ctypes.cast(callback, ctypes.c_void_p), None, None)
        lib.gst_object_unref(pad)

    def join_buffer_lists(self, element_name: str, pad_name: str = "src") -> None:
        """Each list of buffers leaving the pad leaves as one buffer.

        mpegtsmux, asked for every packet it has (alignment=0), pushes each
        frame's TS packets as one list, which srtsink would send a 188-byte
        message a packet. Joined, srtsink cuts the frame into its 1316-byte
        messages, the last one shorter: whole TS packets in every message, as
        with alignment=7, but the frame's tail leaves with the frame instead
        of waiting in the muxer for the next one."""
        lib = self._lib
        pad = lib.gst_element_get_static_pad(self.element(element_name), pad_name.encode())
        if not pad:
            raise PipelineError(f"{element_name} has no pad {pad_name!r}")

        def probe(_pad, info, _data):
            probed = ctypes.cast(info, ctypes.POINTER(_ProbeInfo)).contents
            count = lib.gst_buffer_list_length(probed.data)
            if count < 2:
                return _PAD_PROBE_OK
            total = lib.gst_buffer_list_calculate_size(probed.data)
            joined = lib.gst_buffer_new_allocate(None, total, None)
            if not joined:
                return _PAD_PROBE_OK  # sent as it is, packet by packet
            mapped = _MapInfo()
            if not lib.gst_buffer_map(joined, ctypes.byref(mapped), _MAP_WRITE):
                lib.gst_mini_object_unref(joined)
                return _PAD_PROBE_OK
            offset = 0
            for index in range(count):
                part = lib.gst_buffer_list_get(probed.data, index)
                offset += lib.gst_buffer_extract(part, 0, mapped.data + offset, total - offset)
            lib.gst_buffer_unmap(joined, ctypes.byref(mapped))
            lib.gst_buffer_copy_into(joined, lib.gst_buffer_list_get(probed.data, 0),
                                     _BUFFER_COPY_TIMESTAMPS, 0, 0)
            probed.data = lib.gst_mini_object_make_writable(probed.data)
            lib.gst_buffer_list_remove(probed.data, 0, count)
            lib.gst_buffer_list_insert(probed.data, -1, joined)  # the list takes it
            return _PAD_PROBE_OK
        callback = _PROBE(probe)
        self._callbacks.append(callback)
        lib.gst_pad_add_probe(pad, _PAD_PROBE_TYPE_BUFFER_LIST, ctypes.cast(callback, ctypes.c_void_p), None, None)
        lib.gst_object_unref(pad)

    def on_callers(self, element_name: str, added: Callable[[], None], removed: Callable[[], None]) -> None:
        """Calls `added` or `removed` as an SRT listener (srtsink) gains or
        loses a caller; from libsrt's thread."""
        element = self.element(element_name)
        for signal, handle in (("caller-added", added), ("caller-removed", removed)):
            callback = _CALLER_SIGNAL(lambda _element, _unused, _address, _data, handle=handle: handle())
            self._callbacks.append(callback)
            _lib["gobject"].g_signal_connect_data(ctypes.c_void_p(element), signal.encode(),
                                                  ctypes.cast(callback, ctypes.c_void_p), None, None, 0)

    def request_key_frame(self, encoder_name: str) -> bool:
        """Asks the encoder for a key frame (with its headers) as soon as it can,
        so that a receiver that just came can start decoding."""
        video = _lib.get("video")
        if video is None:
            return False
        pad = self._lib.gst_element_get_static_pad(self.element(encoder_name), b"src")
        if not pad:
            return False
        event = video.gst_video_event_new_upstream_force_key_unit(_CLOCK_TIME_NONE, 1, 0)
        sent = bool(self._lib.gst_pad_send_event(pad, event))  # takes the event
        self._lib.gst_object_unref(pad)
        return sent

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
