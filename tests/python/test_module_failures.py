"""Every failure of the two classes, as Python sees it, with the real library
and no sender anywhere in this session's registry."""
from __future__ import annotations

import pytest
from _vemo_core import ReceiverWrapper, SenderWrapper


@pytest.mark.parametrize("name, width, height, message", [
    ("", 1920, 1080, "Sender name cannot be empty"),
    ("", 0, 0, "Sender name cannot be empty"),
    ("Out", 0, 1080, "Invalid dimensions: 0x1080"),
    ("Out", -5, 10, "Invalid dimensions: -5x10"),
    ("Out", 1920, -1, "Invalid dimensions: 1920x-1"),
    (b"", 1, 1, "Sender name cannot be empty"),
])
def test_sender_construction_refusals(name, width, height, message):
    with pytest.raises(RuntimeError) as refused:
        SenderWrapper(name, width, height)
    assert type(refused.value) is RuntimeError
    assert str(refused.value) == message


def test_fresh_sender_reports_what_it_was_given():
    sender = SenderWrapper("   ", 1920, 1080)  # only the empty name is refused
    assert (sender.get_name(), sender.get_width(), sender.get_height()) == ("   ", 1920, 1080)
    assert (sender.get_fps(), sender.get_last_send_time_ms()) == (0.0, 0.0)


def test_texture_id_zero_is_a_value_error_that_changes_no_figure():
    sender = SenderWrapper("Out", 8, 8)
    with pytest.raises(RuntimeError):
        sender.send_texture(1)
    figures = (sender.get_fps(), sender.get_last_send_time_ms())
    with pytest.raises(ValueError) as refused:
        sender.send_texture(0)
    assert str(refused.value) == "Invalid texture ID: 0"
    assert (sender.get_fps(), sender.get_last_send_time_ms()) == figures


def test_failed_send_is_a_runtime_error_that_still_times_the_attempt():
    sender = SenderWrapper("Out", 8, 8)
    with pytest.raises(RuntimeError, match="^SendTexture failed$"):
        sender.send_texture(5)
    assert sender.get_last_send_time_ms() > 0.0
    assert sender.get_fps() == 0.0  # one attempt gives no interval yet
    with pytest.raises(RuntimeError, match="^SendTexture failed$"):
        sender.send_texture(5)
    assert sender.get_fps() > 0.0  # the second one does


def test_released_sender_refuses_to_send_and_keeps_its_figures():
    sender = SenderWrapper("Out", 8, 6)
    with pytest.raises(RuntimeError):
        sender.send_texture(5)
    figures = (sender.get_fps(), sender.get_last_send_time_ms())
    sender.release()
    sender.release()
    with pytest.raises(RuntimeError) as refused:
        sender.send_texture(5)
    assert str(refused.value) == "Sender has been released"
    with pytest.raises(ValueError, match="^Invalid texture ID: 0$"):
        sender.send_texture(0)
    assert (sender.get_fps(), sender.get_last_send_time_ms()) == figures
    assert (sender.get_name(), sender.get_width(), sender.get_height()) == ("Out", 8, 6)


def test_receiver_of_a_missing_sender_still_constructs():
    receiver = ReceiverWrapper("Nobody")
    assert receiver.get_active_sender() == "Nobody"
    assert (receiver.get_width(), receiver.get_height()) == (0, 0)
    assert receiver.is_initialized() is False
    assert receiver.query_sender_info() is False
    assert (receiver.get_width(), receiver.get_height()) == (0, 0)


def test_receiver_without_a_name_finds_no_active_sender_here():
    receiver = ReceiverWrapper()
    assert receiver.get_active_sender() == ""
    assert receiver.query_sender_info() is False
    assert receiver.get_active_sender() == ""
    assert receiver.get_sender_list() == []
    assert receiver.is_updated() is False


def test_receive_failures():
    receiver = ReceiverWrapper("Nobody")
    with pytest.raises(ValueError) as refused:
        receiver.receive_texture(0)
    assert str(refused.value) == "Invalid texture ID: 0"
    assert receiver.get_last_receive_time_ms() == 0.0

    with pytest.raises(RuntimeError) as failed:
        receiver.receive_texture(3)
    assert str(failed.value) == "ReceiveTexture failed"
    assert receiver.get_last_receive_time_ms() > 0.0
    assert receiver.is_initialized() is False
    assert (receiver.get_active_sender(), receiver.get_width()) == ("Nobody", 0)


def test_select_sender_with_an_empty_name_is_a_value_error_that_changes_nothing():
    receiver = ReceiverWrapper("Cam")
    with pytest.raises(RuntimeError):
        receiver.receive_texture(3)
    timed = receiver.get_last_receive_time_ms()
    for empty in ("", b"", bytearray()):
        with pytest.raises(ValueError) as refused:
            receiver.select_sender(empty)
        assert str(refused.value) == "Sender name cannot be empty"
    assert receiver.get_active_sender() == "Cam"

    receiver.select_sender("Next")
    assert receiver.get_active_sender() == "Next"
    assert (receiver.get_width(), receiver.get_height(), receiver.is_initialized()) == (0, 0, False)
    assert receiver.get_last_receive_time_ms() == timed
