"""The OBS tests' judgement of how OBS ended, on real gdb output: small C
programs run under the same gdb command as OBS, crashing with or without a
vemo function on the stack, before or after the shutdown line."""
from __future__ import annotations

import shutil
import subprocess

import pytest
from obs_exit import check_quit

from bench.hosts.obs_studio import GDB_PREFIX, SHUTDOWN_LINE, exit_code_under_gdb

PROGRAM = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
__attribute__((noinline)) void CRASHER(void) { *(volatile int *)0 = 1; }
int main(int argc, char **argv) {
    if (argc > 2) { puts("SHUTDOWN"); fflush(stdout); }
    if (strcmp(argv[1], "crash") == 0) CRASHER();
    return atoi(argv[1]);
}
"""


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """One build per crashing function's name."""
    if shutil.which("gdb") is None or shutil.which("cc") is None:
        pytest.skip("gdb and a C compiler are needed (scripts/setup.sh installs both)")
    directory = tmp_path_factory.mktemp("crashers")
    built = {}
    for crasher in ("obs_teardown_step", "vemo_source_step"):
        source = directory / f"{crasher}.c"
        source.write_text(PROGRAM.replace("CRASHER", crasher).replace("SHUTDOWN", SHUTDOWN_LINE))
        subprocess.run(["cc", "-g", "-O0", "-o", str(directory / crasher), str(source)], check=True)
        built[crasher] = directory / crasher
    return built


def run_under_gdb(program, *args: str) -> tuple[str, int]:
    done = subprocess.run([*GDB_PREFIX, str(program), *args], capture_output=True, text=True, timeout=120)
    log = done.stdout + done.stderr
    return log, exit_code_under_gdb(log, done.returncode)


@pytest.mark.parametrize("args, expected", [(("0",), 0), (("3",), 3), (("crash",), 139)],
                         ids=["clean", "exit code 3", "crash"])
def test_the_programs_own_exit_code_comes_through_gdb(programs, args, expected):
    _, returncode = run_under_gdb(programs["obs_teardown_step"], *args)
    assert returncode == expected


def test_only_a_crash_in_obss_own_teardown_is_forgiven(programs):
    log, returncode = run_under_gdb(programs["obs_teardown_step"], "crash", "shutting down")
    with pytest.warns(UserWarning, match="obs_teardown_step"):
        assert check_quit(log, returncode) is False

    log, returncode = run_under_gdb(programs["vemo_source_step"], "crash", "shutting down")
    with pytest.raises(AssertionError, match="vemo_source_step"):
        check_quit(log, returncode)

    log, returncode = run_under_gdb(programs["obs_teardown_step"], "crash")  # before shutting down
    with pytest.raises(AssertionError, match="exited with 139"):
        check_quit(log, returncode)

    log, returncode = run_under_gdb(programs["obs_teardown_step"], "0")
    assert check_quit(log, returncode) is True
