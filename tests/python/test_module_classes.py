"""What pybind11 makes of the two classes: their shape, methods, docstrings,
signatures and keyword names, and how a call that does not fit is refused."""
from __future__ import annotations

import _vemo_core
import pytest
from _vemo_core import ReceiverWrapper, SenderWrapper

INT = "typing.SupportsInt | typing.SupportsIndex"  # how pybind11 shows an int parameter
SENDER = "self: _vemo_core.SenderWrapper"
RECEIVER = "self: _vemo_core.ReceiverWrapper"

# Every bound operation, in registration order, with its docstring as
# pybind11 renders it: signature line, blank line, description.
METHODS = {
    SenderWrapper: [
        ("__init__", f"{SENDER}, name: str, width: {INT}, height: {INT}) -> None",
         "Create a Spout sender"),
        ("send_texture", f"{SENDER}, texture_id: {INT}) -> bool", "Send OpenGL texture via Spout"),
        ("release", f"{SENDER}) -> None", "Release sender resources"),
        ("get_fps", f"{SENDER}) -> float", "Get current FPS"),
        ("get_last_send_time_ms", f"{SENDER}) -> float", "Get last send time in milliseconds"),
        ("get_name", f"{SENDER}) -> str", "Get sender name"),
        ("get_width", f"{SENDER}) -> int", "Get texture width"),
        ("get_height", f"{SENDER}) -> int", "Get texture height"),
    ],
    ReceiverWrapper: [
        ("__init__", f"{RECEIVER}, sender_name: str = '') -> None", "Create a Spout receiver"),
        ("receive_texture", f"{RECEIVER}, texture_id: {INT}) -> tuple[int, int]",
         "Receive texture from Spout sender"),
        ("is_updated", f"{RECEIVER}) -> bool", "Check if new frame is available"),
        ("select_sender", f"{RECEIVER}, name: str) -> None", "Connect to a different sender"),
        ("get_sender_list", f"{RECEIVER}) -> list[str]", "Get list of available senders"),
        ("get_active_sender", f"{RECEIVER}) -> str", "Get active sender name"),
        ("get_width", f"{RECEIVER}) -> int", "Get texture width"),
        ("get_height", f"{RECEIVER}) -> int", "Get texture height"),
        ("get_last_receive_time_ms", f"{RECEIVER}) -> float",
         "Get last receive time in milliseconds"),
        ("is_initialized", f"{RECEIVER}) -> bool",
         "Check if receiver was successfully initialized"),
        ("query_sender_info", f"{RECEIVER}) -> bool",
         "Query sender dimensions without receiving frames"),
    ],
}

# A valid argument list for each operation, to call it on any instance.
CALLS = {
    SenderWrapper: {"send_texture": (1,), "release": ()},
    ReceiverWrapper: {"receive_texture": (1,), "select_sender": ("Other",)},
}


CONSTRUCTOR_ARGUMENTS = {SenderWrapper: ("Out", 4, 4), ReceiverWrapper: ("Out",)}


def name_of(instance):
    return instance.get_name() if isinstance(instance, SenderWrapper) else instance.get_active_sender()


@pytest.mark.parametrize("cls", [SenderWrapper, ReceiverWrapper], ids=lambda c: c.__name__)
def test_class_is_pybind11s_default(cls):
    assert cls.__doc__ is None
    assert cls.__module__ == _vemo_core.__name__
    assert [name for name in vars(cls) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "_pybind11_conduit_v1_", *(name for name, _, _ in METHODS[cls][1:])]

    instance = cls(*CONSTRUCTOR_ARGUMENTS[cls])
    assert not hasattr(instance, "__dict__")
    with pytest.raises(AttributeError):
        instance.colour = "red"


@pytest.mark.parametrize("cls, name, signature, description",
                         [(cls, *method) for cls, methods in METHODS.items() for method in methods],
                         ids=lambda value: getattr(value, "__name__", None) or None)
def test_docstring_shows_signature_and_description(cls, name, signature, description):
    assert getattr(cls, name).__doc__ == f"{name}({signature}\n\n{description}\n"


@pytest.mark.parametrize("cls", [SenderWrapper, ReceiverWrapper], ids=lambda c: c.__name__)
def test_subclass_works_only_through_the_base_init(cls):
    class Calling(cls):
        def __init__(self, *arguments):
            super().__init__(*arguments)

    instance = Calling(*CONSTRUCTOR_ARGUMENTS[cls])
    assert isinstance(instance, cls)
    assert name_of(instance) == "Out"

    class Forgetting(cls):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        Forgetting()


@pytest.mark.parametrize("cls", [SenderWrapper, ReceiverWrapper], ids=lambda c: c.__name__)
def test_instance_without_init_is_refused_by_every_method(cls):
    class Derived(cls):
        pass

    for kind in (cls, Derived):
        bare = kind.__new__(kind)
        for name, _, _ in METHODS[cls][1:]:
            arguments = CALLS[cls].get(name, ())
            with pytest.raises(TypeError, match=r"__init__\(\) has not been called"):
                getattr(bare, name)(*arguments)
        del bare  # deallocating it must not run a destructor on nothing

    # Running __init__ afterwards makes it an ordinary instance.
    late = cls.__new__(cls)
    late.__init__(*CONSTRUCTOR_ARGUMENTS[cls])
    assert name_of(late) == "Out"


@pytest.mark.parametrize("cls", [SenderWrapper, ReceiverWrapper], ids=lambda c: c.__name__)
def test_method_called_with_none_or_a_stranger_for_self_is_refused(cls):
    stranger = ReceiverWrapper() if cls is SenderWrapper else SenderWrapper("Out", 1, 1)
    for name, _, _ in METHODS[cls][1:]:
        for wrong_self in (None, stranger, 0):
            with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible"):
                getattr(cls, name)(wrong_self, *CALLS[cls].get(name, ()))


def test_keyword_names():
    sender = SenderWrapper(height=2, width=3, name="Out")
    assert (sender.get_name(), sender.get_width(), sender.get_height()) == ("Out", 3, 2)
    with pytest.raises(ValueError, match="^Invalid texture ID: 0$"):
        sender.send_texture(texture_id=0)

    receiver = ReceiverWrapper(sender_name="Cam")
    assert receiver.get_active_sender() == "Cam"
    receiver.select_sender(name="Next")
    assert receiver.get_active_sender() == "Next"
    with pytest.raises(ValueError, match="^Invalid texture ID: 0$"):
        receiver.receive_texture(texture_id=0)
    assert ReceiverWrapper().get_active_sender() == ""  # the default name


@pytest.mark.parametrize("call, operation", [
    (lambda: SenderWrapper("Out", 1), "__init__"),
    (lambda: SenderWrapper("Out", 1, 2, 3), "__init__"),
    (lambda: SenderWrapper("Out", 1, height=2, depth=3), "__init__"),
    (lambda: SenderWrapper(), "__init__"),
    (lambda: ReceiverWrapper("a", "b"), "__init__"),
    (lambda: ReceiverWrapper(name="a"), "__init__"),
    (lambda: SenderWrapper("Out", 1, 1).send_texture(), "send_texture"),
    (lambda: SenderWrapper("Out", 1, 1).send_texture(1, 2), "send_texture"),
    (lambda: SenderWrapper("Out", 1, 1).release(True), "release"),
    (lambda: SenderWrapper("Out", 1, 1).get_fps(1), "get_fps"),
    (lambda: ReceiverWrapper().select_sender(sender_name="Other"), "select_sender"),
    (lambda: ReceiverWrapper().select_sender(), "select_sender"),
    (lambda: ReceiverWrapper().is_updated(False), "is_updated"),
    (lambda: ReceiverWrapper().receive_texture(id=1), "receive_texture"),
])
def test_call_that_does_not_fit_raises_pybind11s_type_error(call, operation):
    with pytest.raises(TypeError) as refused:
        call()
    assert str(refused.value).startswith(f"{operation}(): incompatible ")
    assert "Invoked with:" in str(refused.value)


def test_refused_call_leaves_the_instance_untouched():
    receiver = ReceiverWrapper("Cam")
    with pytest.raises(TypeError):
        receiver.select_sender(sender_name="Other")
    assert receiver.get_active_sender() == "Cam"
