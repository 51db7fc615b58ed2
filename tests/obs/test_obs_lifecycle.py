"""OBS instances of a test's own: the program sender's configuration file,
read at start, and an OBS that stops answering."""
from __future__ import annotations

import json
import os
import signal
import time

import _vemo_core
import pytest
from obs_exit import check_quit
from test_obs_plugin import receive

from bench.hosts.obs_studio import CANVAS, wait_for


def sender_names() -> list[str]:
    return _vemo_core.ReceiverWrapper().get_sender_list()


@pytest.mark.parametrize("config, published", [
    ({"sender_name": "Studio"}, "Studio"),
    ({"enabled": False}, None),
    ("not json {", "OBS Program"),  # a broken file leaves the default
], ids=["renamed", "disabled", "unreadable"])
def test_program_json_names_or_disables_the_program_sender(new_obs, gl, config, published):
    obs = new_obs()
    config_file = obs.config / "plugin_config" / "vemo" / "program.json"
    config_file.parent.mkdir(parents=True)
    config_file.write_text(config if isinstance(config, str) else json.dumps(config))
    obs.start()
    if published:
        frame = receive(gl, published)
        assert frame.shape == (CANVAS[1], CANVAS[0], 4)
    else:
        # OBS has drawn frames by the time it answers; give it a few more.
        time.sleep(2)
        assert "[vemo] program sender disabled by program.json" in obs.log_text()
    assert [name for name in sender_names() if name in ("OBS Program", "Studio")] == \
        ([published] if published else [])
    returncode = obs.stop()
    check_quit(obs.log_text(), returncode)


def test_a_stuck_obs_fails_within_the_bound_and_is_killed(new_obs):
    obs = new_obs(debugger=False)  # gdb would take the SIGSTOP for itself
    obs.start()
    os.kill(obs.obs_pid(), signal.SIGSTOP)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="did not quit within 3"):
        obs.stop(timeout_s=3)
    assert time.monotonic() - started < 40
    assert obs.process.poll() is not None
    wait_for(lambda: not obs.group_members(), 30, what="OBS and its Xvfb gone")


def test_a_program_name_another_sender_has_is_refused_and_said_once(new_obs, senders):
    senders.start("Studio", 8, 8, seed=10)
    obs = new_obs()
    config_file = obs.config / "plugin_config" / "vemo" / "program.json"
    config_file.parent.mkdir(parents=True)
    config_file.write_text(json.dumps({"sender_name": "Studio"}))
    obs.start()
    time.sleep(2)  # some sixty frames refused
    refusals = [line for line in obs.log_text().splitlines()
                if "[vemo] program sender 'Studio' could not publish" in line]
    assert len(refusals) == 1, refusals
    assert "is used by a live sender" in refusals[0]
    returncode = obs.stop()
    check_quit(obs.log_text(), returncode)
