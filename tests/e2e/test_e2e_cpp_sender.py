"""A C++ application that links the library shares its texture with a Python
program: examples/cpp_sender publishes, this process receives and checks."""
from __future__ import annotations

import signal

import _vemo_core
from e2e_frames import FORMATS
from e2e_receiving import CheckingReceiver


def test_python_receives_the_cpp_senders_animation_pixel_for_pixel(gl_context, peers, native_build, sender_name):
    program = native_build / "examples" / "cpp_sender" / "cpp_sender"
    assert program.is_file(), f"{program} was not built"
    sender = peers.program([str(program), sender_name, "0", "97", "31"])  # 0 frames: until stopped
    assert sender.expect("publishing", timeout=30) == f'"{sender_name}" 97x31'

    receiver = CheckingReceiver(gl_context, FORMATS["rgba8"], sender_name)  # the C++ picture has seed 0
    first = receiver.wait_for_frame(1, timeout=30)
    assert receiver.wait_for_frame(first + 5, timeout=30) >= first + 5
    assert receiver.texture.size == (97, 31)

    # SIGTERM ends it cleanly: it withdraws the sender on its way out.
    sender.process.send_signal(signal.SIGTERM)
    assert sender.process.wait(timeout=10) == 0, sender.stderr()
    assert sender_name not in _vemo_core.ReceiverWrapper().get_sender_list()
    receiver.release()


def test_cpp_sender_changing_size_mid_stream_is_followed_frame_by_frame(gl_context, peers, native_build, sender_name):
    # Every 8 frames the C++ sender swaps width and height of the one
    # sender it keeps publishing, without withdrawing it in between.
    program = native_build / "examples" / "cpp_sender" / "cpp_sender"
    sender = peers.program([str(program), sender_name, "0", "61", "23", "8"])
    sender.expect("publishing", timeout=30)

    receiver = CheckingReceiver(gl_context, FORMATS["rgba8"], sender_name)
    sizes_seen = set()
    first = receiver.wait_for_frame(1, timeout=30)
    while len(sizes_seen) < 2 or receiver.frames[-1] < first + 24:
        frame = receiver.wait_for_frame(receiver.frames[-1] + 1, timeout=30)
        size = receiver.texture.size
        expected = (23, 61) if ((frame - 1) // 8) % 2 else (61, 23)
        assert size == expected, f"frame {frame} arrived at {size}"
        sizes_seen.add(size)
    assert set(receiver.reported_sizes) >= {(61, 23), (23, 61)}
    receiver.release()
