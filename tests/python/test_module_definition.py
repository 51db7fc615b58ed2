"""The module as a whole: its attributes, its definition, and where it loads."""
from __future__ import annotations

import ctypes
import importlib
import os
import re
import shutil
import subprocess
import sys
import textwrap

import _vemo_core
import pytest

MODULE_DOC = "vemo C++ extension - Spout 2.007 bindings for Python"

# Slot numbers and values of CPython's module definitions (moduleobject.h).
PY_MOD_CREATE, PY_MOD_EXEC, PY_MOD_MULTIPLE_INTERPRETERS, PY_MOD_GIL = 1, 2, 3, 4
PY_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED = None  # a null pointer


def test_module_holds_its_doc_version_and_two_classes_only():
    assert _vemo_core.__doc__ == MODULE_DOC
    assert _vemo_core.__version__ == "0.0.0"
    interpreter_own = set(vars(type(sys)("plain")))  # __name__, __doc__, __spec__, ...
    interpreter_own |= {"__file__"}
    assert set(vars(_vemo_core)) - interpreter_own == {
        "__version__", "SenderWrapper", "ReceiverWrapper"}


def test_importing_again_gives_the_same_module_and_classes():
    module, sender_class, receiver_class = (
        _vemo_core, _vemo_core.SenderWrapper, _vemo_core.ReceiverWrapper)
    del sys.modules["_vemo_core"]
    again = importlib.import_module("_vemo_core")
    assert again is module
    assert again.SenderWrapper is sender_class
    assert again.ReceiverWrapper is receiver_class
    assert importlib.reload(again) is module
    assert module.SenderWrapper is sender_class


class _ModuleDefBase(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
                ("m_copy", ctypes.c_void_p)]


class _ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class _ModuleDef(ctypes.Structure):
    _fields_ = [("m_base", _ModuleDefBase), ("m_name", ctypes.c_char_p),
                ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
                ("m_methods", ctypes.c_void_p),
                ("m_slots", ctypes.POINTER(_ModuleDefSlot))]


@pytest.mark.skipif(hasattr(sys, "_is_gil_enabled") and not sys._is_gil_enabled(),
                    reason="the object header differs on a free-threaded build")
def test_module_definition_has_pybind11s_default_slots():
    entry = ctypes.PyDLL(_vemo_core.__file__).PyInit__vemo_core
    entry.restype = ctypes.POINTER(_ModuleDef)
    definition = entry().contents
    assert definition.m_name == b"_vemo_core"
    assert definition.m_doc is None
    assert definition.m_size == 0
    assert definition.m_methods is None

    slots = []
    for index in range(8):
        slot = definition.m_slots[index]
        slots.append((slot.slot, slot.value))
        if slot.slot == 0:
            break
    kinds = [kind for kind, _ in slots]
    expected = [PY_MOD_CREATE, PY_MOD_EXEC]
    if sys.version_info >= (3, 12):  # the slot exists from 3.12 on
        expected.append(PY_MOD_MULTIPLE_INTERPRETERS)
    assert kinds == expected + [0]
    assert PY_MOD_GIL not in kinds  # no free-threading claim
    if sys.version_info >= (3, 12):
        assert slots[2][1] is PY_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED


def test_a_subinterpreter_with_its_own_gil_refuses_the_module():
    interpreters = pytest.importorskip("_interpreters",
                                       reason="no sub-interpreter API before 3.13")
    isolated = interpreters.create()
    try:
        failure = interpreters.run_string(isolated, "import _vemo_core")
    finally:
        interpreters.destroy(isolated)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert failure.msg == "module _vemo_core does not support loading in subinterpreters"


def test_module_built_for_another_interpreter_refuses_with_pybind11s_message(
        other_interpreter_build):
    built_for = re.search(r"cpython-3(\d+)", other_interpreter_build.name)
    assert built_for, f"cannot tell the version of {other_interpreter_build.name}"
    built_minor = f"3.{built_for.group(1)}"
    assert built_minor != f"3.{sys.version_info.minor}", "VEMO_OTHER_BUILD is this interpreter's"

    # The other version's module needs C API functions that this interpreter
    # may lack; loaded with immediate binding, the loader would refuse it for
    # an undefined symbol before the entry's own version check could run.
    # Lazy binding lets the entry run and report the mismatch itself.
    script = textwrap.dedent("""
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_LOCAL)
        path = sys.argv[1]
        loader = importlib.machinery.ExtensionFileLoader("_vemo_core", path)
        spec = importlib.util.spec_from_file_location("_vemo_core", path, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            print(type(error).__name__)
            print(error)
            print("_vemo_core" in sys.modules)
        else:
            print("loaded")
    """)
    environment = {k: v for k, v in os.environ.items() if k != "LD_BIND_NOW"}
    result = subprocess.run([sys.executable, "-c", script, str(other_interpreter_build)],
                            capture_output=True, text=True, env=environment, check=True)
    kind, message, cached = result.stdout.rstrip("\n").split("\n")
    assert kind == "ImportError"
    assert message == (f"Python version mismatch: module was compiled for Python {built_minor}, "
                       f"but the interpreter version is incompatible: {sys.version}.")
    assert cached == "False"


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_the_entry_is_the_modules_only_exported_symbol_of_its_own():
    listing = subprocess.run(["nm", "-D", "-C", "--defined-only", _vemo_core.__file__],
                             capture_output=True, text=True, check=True).stdout
    names = [line.split(" ", 2)[2] for line in listing.splitlines() if line.count(" ") >= 2]
    # The C++ runtime's own type descriptions may leave as weak symbols.
    own = [name for name in names if "std::" not in name]
    assert own == ["PyInit__vemo_core"]
