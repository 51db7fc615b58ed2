"""How arguments and results cross between Python and the native types.

An accepted texture id shows by what follows it: 0 is refused by the
wrapper (ValueError), any other id reaches the library, which fails without
an OpenGL context (RuntimeError); a refused conversion is a TypeError."""
from __future__ import annotations

import pytest
from _vemo_core import ReceiverWrapper, SenderWrapper

INT_MIN, INT_MAX, UINT_MAX = -2**31, 2**31 - 1, 2**32 - 1


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("width, stored", [
    (1, 1), (INT_MAX, INT_MAX), (True, 1), (Index(640), 640)])
def test_int_parameter_accepts_integers_in_range(width, stored):
    assert SenderWrapper("Out", width, 1).get_width() == stored


def test_int_parameter_accepts_the_lowest_value_for_the_wrapper_to_judge():
    with pytest.raises(RuntimeError, match=r"^Invalid dimensions: -2147483648x1$"):
        SenderWrapper("Out", INT_MIN, 1)


@pytest.mark.parametrize("bad", [INT_MAX + 1, INT_MIN - 1, 2.0, 2.5, "2", b"2", None, [2]],
                         ids=repr)
def test_int_parameter_refuses_other_values(bad):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible"):
        SenderWrapper("Out", 8, bad)


@pytest.mark.parametrize("texture_id, outcome", [
    (1, RuntimeError), (UINT_MAX, RuntimeError), (Index(7), RuntimeError), (True, RuntimeError),
    (False, ValueError), (0, ValueError),
    (-1, TypeError), (UINT_MAX + 1, TypeError), (3.0, TypeError), ("1", TypeError),
    (None, TypeError),
], ids=repr)
@pytest.mark.parametrize("operation", ["send", "receive"])
def test_unsigned_texture_id_conversion(operation, texture_id, outcome):
    call = (SenderWrapper("Out", 4, 4).send_texture if operation == "send"
            else ReceiverWrapper().receive_texture)
    with pytest.raises(outcome):
        call(texture_id)


@pytest.mark.parametrize("given, stored", [
    ("Out", "Out"),
    ("Ausgang \u00fc \u6f22 \U0001f3a5", "Ausgang \u00fc \u6f22 \U0001f3a5"),
    (b"Out", "Out"),
    (bytearray(b"Out"), "Out"),
    ("Out\0side", "Out\0side"),  # an embedded NUL is kept
    (b"\0", "\0"),
    ("n" * 100_000, "n" * 100_000),  # no length limit of the wrappers' own
])
def test_text_parameter_keeps_every_byte(given, stored):
    assert SenderWrapper(given, 1, 1).get_name() == stored
    assert ReceiverWrapper(given).get_active_sender() == stored
    receiver = ReceiverWrapper("First")
    receiver.select_sender(given)
    assert receiver.get_active_sender() == stored


@pytest.mark.parametrize("bad", [None, 1, 1.5, ["Out"], memoryview(b"Out")], ids=repr)
def test_text_parameter_refuses_other_types(bad):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible"):
        SenderWrapper(bad, 1, 1)
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible"):
        ReceiverWrapper(bad)
    with pytest.raises(TypeError, match=r"^select_sender\(\): incompatible"):
        ReceiverWrapper().select_sender(bad)


def test_name_that_is_not_utf8_is_kept_but_cannot_come_back_as_str():
    raw = b"Cam\xff\xfe"
    sender = SenderWrapper(raw, 1, 1)  # stored and handed on all the same
    with pytest.raises(UnicodeDecodeError):
        sender.get_name()
    assert sender.get_width() == 1

    receiver = ReceiverWrapper(raw)
    with pytest.raises(UnicodeDecodeError):
        receiver.get_active_sender()
    receiver.select_sender("Cam")  # the receiver still works
    assert receiver.get_active_sender() == "Cam"


def test_results_have_plain_python_types():
    sender = SenderWrapper("Out", 4, 3)
    receiver = ReceiverWrapper()
    for value, kind in [
        (sender.get_fps(), float), (sender.get_last_send_time_ms(), float),
        (sender.get_name(), str), (sender.get_width(), int), (sender.get_height(), int),
        (receiver.get_last_receive_time_ms(), float), (receiver.get_width(), int),
        (receiver.is_initialized(), bool), (receiver.is_updated(), bool),
        (receiver.query_sender_info(), bool), (receiver.get_sender_list(), list),
        (receiver.get_active_sender(), str), (sender.release(), type(None)),
    ]:
        assert type(value) is kind
