"""Choosing a sender from the list: by name, by number at the prompt, and the failures."""
import subprocess
import sys

import pytest
from examples_support import EXAMPLES, HERE
from PIL import Image

CHOOSE = [sys.executable, str(EXAMPLES / "choose_sender.py")]


@pytest.fixture
def two_senders(start_process, sender_name):
    """Two live senders of different sizes, so that the saved frame shows which was chosen."""
    names = [sender_name + "-a", sender_name + "-b"]
    for name, size in zip(names, ["48x32", "40x24"], strict=True):
        publisher = start_process(EXAMPLES / "publish_offscreen.py", "--name", name, "--size", size)
        publisher.wait_for_line("publishing")
    return names


def listed_number(listing: str, name: str) -> str:
    return next(line.split()[0] for line in listing.splitlines() if line.endswith(name))


def test_pick_by_name_saves_that_senders_frame(two_senders, tmp_path):
    output = tmp_path / "frame.png"
    result = subprocess.run([*CHOOSE, "--pick", two_senders[1], "--output", str(output)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert Image.open(output).size == (40, 24)


def test_prompt_asks_again_until_a_listed_number(two_senders, tmp_path):
    output = tmp_path / "frame.png"
    process = subprocess.Popen([*CHOOSE, "--output", str(output)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The list comes first; answer after reading it, since its order is the library's.
    listing = ""
    while "sender number" not in listing:
        character = process.stdout.read(1)
        assert character, f"ended before asking: {listing}{process.stderr.read()}"
        listing += character
    out, err = process.communicate(f"0\nx\n{listed_number(listing, two_senders[0])}\n", timeout=60)
    assert process.returncode == 0, err
    assert out.count("no sender has that number") == 2
    assert Image.open(output).size == (48, 32)


@pytest.mark.parametrize("with_senders", [False, True], ids=["no-senders", "unknown-name"])
def test_nothing_to_receive_is_a_clear_error(request, with_senders, tmp_path):
    names = request.getfixturevalue("two_senders") if with_senders else []
    result = subprocess.run([*CHOOSE, "--pick", "no such sender", "--output", str(tmp_path / "f.png")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    expected = "no sender 'no such sender'; running: " if with_senders else "no senders are running"
    assert expected in result.stderr
    assert all(name in result.stderr for name in names)
    assert not (tmp_path / "f.png").exists()


def test_pick_while_another_program_watches_the_sender(start_process, sender_name, tmp_path):
    """A window or OBS already receiving takes the sender's frames on the GPU,
    so that the sender stops writing them to shared memory: the frame the
    example asks for first must arrive all the same, every time."""
    publisher = start_process(EXAMPLES / "publish_offscreen.py", "--name", sender_name, "--size", "48x32")
    publisher.wait_for_line("publishing")
    start_process(HERE / "texture_watcher.py", sender_name).wait_for_line("watching")
    for attempt in range(5):
        output = tmp_path / f"frame-{attempt}.png"
        result = subprocess.run([*CHOOSE, "--pick", sender_name, "--output", str(output)],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, f"attempt {attempt}: {result.stderr}"
        assert Image.open(output).size == (48, 32)

