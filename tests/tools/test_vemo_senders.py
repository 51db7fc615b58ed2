"""vemo-senders lists the live senders of this user, safely and in a form scripts can read."""
import json
import os
import signal
import struct
import subprocess
import time
from pathlib import Path

import pytest
from tools_support import wait_until


def run(tool, *args, env=None, timeout=30):
    return subprocess.run([str(tool), *args], capture_output=True, text=True, env=env, timeout=timeout)


def listing(tool, *args, env=None):
    result = run(tool, "--json", *args, env=env)
    assert result.returncode == 0, result.stderr
    return {entry["name"]: entry for entry in json.loads(result.stdout)}


def test_each_live_sender_is_described_in_json_and_in_the_table(vemo_senders, publish):
    wide, square = publish("64x32"), publish("48x48")
    # Wait until both have sent a few frames, so that their rate is known.
    senders = wait_until(lambda: (s := listing(vemo_senders)) and all(
        s.get(p.name, {}).get("frames_sent", 0) >= 5 for p in (wide, square)) and s)
    for publisher, (width, height) in ((wide, (64, 32)), (square, (48, 48))):
        entry = senders[publisher.name]
        assert (entry["width"], entry["height"], entry["pid"]) == (width, height, publisher.pid)
        assert (entry["format"], entry["gl_internal_format"]) == ("RGBA8", 0x8058)
        assert 5 < entry["fps"] < 1000
        assert 0 <= entry["newest_frame_age_s"] < 5
    later = wait_until(lambda: (s := listing(vemo_senders))[wide.name]["frames_sent"] >
                       senders[wide.name]["frames_sent"] and s)
    assert later[wide.name]["frames_sent"] > senders[wide.name]["frames_sent"]

    table = run(vemo_senders)
    assert table.returncode == 0
    header, *rows = table.stdout.splitlines()
    assert header.split() == ["NAME", "SIZE", "FORMAT", "FRAMES", "FPS", "AGE", "PID", "PATH"]
    row = next(r.split() for r in rows if r.startswith(wide.name + " "))
    assert row[1:3] == ["64x32", "RGBA8"] and row[6] == str(wide.pid)
    assert row[5].endswith("s") and float(row[5][:-1]) < 5


@pytest.mark.parametrize("gpu_sharing", [True, False], ids=["gpu", "forced-memory"])
def test_the_path_of_each_sender_is_shown(vemo_senders, publish, gpu_sharing):
    # Texture senders offer their frames on the GPU (lavapipe exports, llvmpipe
    # imports) unless SPOUT_GPU_SHARING=0 turns that off.
    publisher = publish("24x24", env=None if gpu_sharing else {"SPOUT_GPU_SHARING": "0"})
    assert listing(vemo_senders)[publisher.name]["gpu_sharing"] is gpu_sharing
    row = next(r.split() for r in run(vemo_senders).stdout.splitlines() if r.startswith(publisher.name + " "))
    assert row[-1] == ("gpu" if gpu_sharing else "memory")


def test_a_stopped_sender_leaves_the_list(vemo_senders, publish):
    publisher = publish("16x16")
    assert publisher.name in listing(vemo_senders)
    publisher.stop()
    wait_until(lambda: publisher.name not in listing(vemo_senders))


# The registry's layout (spout/src/shm/layout.h, asserted there at compile
# time): a 128-byte header, then 320-byte entries of state, name_length and
# the NUL-padded name.
_REGISTRY_HEADER, _ENTRY, _ENTRY_USED = 128, 320, 2
_NAME_FIELD = 256


def _rename_in_registry(old: str, new: bytes) -> None:
    """Rewrites the name of a live sender's registry entry, as its owner
    could when hostile: the library refuses to publish such names itself,
    but the registry is writable by every process of the user."""
    path = Path("/dev/shm") / f"spout-{os.geteuid()}-{os.environ['SPOUT_NAMESPACE']}-registry"
    with path.open("r+b") as registry:
        image = registry.read()
        wanted = struct.pack("<II", _ENTRY_USED, len(old)) + old.encode().ljust(_NAME_FIELD, b"\0")
        offset = image.find(wanted, _REGISTRY_HEADER)
        assert offset >= 0 and (offset - _REGISTRY_HEADER) % _ENTRY == 0, "no registry entry of that name"
        os.pwrite(registry.fileno(), struct.pack("<I", len(new)) + new.ljust(_NAME_FIELD, b"\0"), offset + 4)


@pytest.mark.parametrize(("name", "listed", "shown"), [
    # Valid UTF-8 holding a terminal escape, a newline and C1's CSI (U+009B):
    # listed, its JSON name exact, its table cell escaped byte by byte.
    (b"evil\x1b[2J\nline\xc2\x9b", "evil\x1b[2J\nline\x9b", b"evil\\x1B[2J\\x0Aline\\xC2\\x9B "),
    # A byte that is not UTF-8: the library leaves the entry out of every listing.
    (b"evil\x1b[2J\nline\xff", None, None),
], ids=["controls", "not-utf8"])
def test_names_chosen_by_another_process_cannot_break_the_output(vemo_senders, publish, name, listed, shown):
    honest = publish("16x16")
    hostile = publish("8x8")
    _rename_in_registry(hostile.name, name)
    result = subprocess.run([str(vemo_senders), "--json"], capture_output=True, check=True)
    names = [e["name"] for e in json.loads(result.stdout.decode("utf-8"))]
    assert honest.name in names and hostile.name not in names
    assert (listed in names) if listed else len(names) == 1, names
    table = subprocess.run([str(vemo_senders)], capture_output=True, check=True).stdout
    assert not any(raw in table for raw in (b"\x1b", b"\xff", b"\xc2\x9b")), table
    assert len(table.splitlines()) == 1 + len(names), table
    if shown:
        assert shown in table, table


def test_another_registry_is_invisible(vemo_senders, publish):
    publisher = publish("16x16")
    namespace = os.environ["SPOUT_NAMESPACE"] + "_other"
    other = dict(os.environ, SPOUT_NAMESPACE=namespace)
    try:
        assert publisher.name in listing(vemo_senders)
        assert listing(vemo_senders, env=other) == {}
        assert run(vemo_senders, env=other).stdout.splitlines() == [
            "NAME  SIZE  FORMAT  FRAMES  FPS  AGE  PID  PATH"]
    finally:  # the registry the listing made in that namespace
        Path(f"/dev/shm/spout-{os.geteuid()}-{namespace}-registry").unlink(missing_ok=True)


@pytest.mark.parametrize("json_output", [True, False], ids=["json", "table"])
def test_watch_refreshes_until_interrupted(vemo_senders, publish, json_output):
    publisher = publish("16x16")
    args = ["--watch", "0.1"] + (["--json"] if json_output else [])
    process = subprocess.Popen([str(vemo_senders), *args], stdout=subprocess.PIPE, text=True)
    time.sleep(1.0)
    process.send_signal(signal.SIGINT)
    out, _ = process.communicate(timeout=10)
    assert process.returncode == 0
    # Each refresh is one JSON line, or one table followed by an empty line.
    listings = out.splitlines() if json_output else out.split("\n\n")[:-1]
    assert len(listings) >= 4
    for text in listings:
        assert publisher.name in ([e["name"] for e in json.loads(text)] if json_output else text)


@pytest.mark.parametrize("args,message", [
    (["--watch", "0"], "--watch takes a number of seconds above 0"),
    (["--watch=nan"], "--watch takes a number of seconds above 0"),
    (["--watch", "1e9"], "--watch takes a number of seconds above 0"),
    (["--watch", "-1"], "unknown argument '-1'"),
    (["--jsn"], "unknown argument '--jsn'"),
])
def test_usage_errors_name_the_fault(vemo_senders, args, message):
    result = run(vemo_senders, *args)
    assert result.returncode == 2
    assert message in result.stderr and "usage: vemo-senders" in result.stderr
    assert result.stdout == ""


def test_help_describes_the_options(vemo_senders):
    result = run(vemo_senders, "--help")
    assert result.returncode == 0
    assert all(option in result.stdout for option in ("--json", "--watch [SECONDS]", "SPOUT_NAMESPACE"))
