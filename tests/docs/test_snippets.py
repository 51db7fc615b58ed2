"""Every fenced code block of README.md and docs/*.md runs here, as written,
so that a snippet that no longer works fails the test command.

How a block is run is said by its fence's language and, optionally, by one
HTML comment on the line right above the fence (GitHub shows neither):

    ```python       run with the interpreter of the tests (the venv's)
    ```sh, ```bash  run with bash -e; gst-launch-1.0 lines are shell too
    ```text         output, a listing or anything else that is not a
                    program: never run (any other language is refused, so
                    that no block goes unrun by accident)

    <!-- snippet: background -->
        The block is one of several programs that run together: it starts
        in the background, and the next block that is not marked so runs in
        the foreground. When that one ends (it must exit 0), the background
        blocks are stopped; each must still run, or have exited 0.
    <!-- snippet: sender NAME -->
        Before the block, the test starts a sender NAME of its own
        (tests/docs/fixture_sender.py: an animated 320x240 picture for 8 s,
        then the sender withdraws), for a block that only receives.
    <!-- snippet: skip REASON -->
        Not run, for the reason given (the test command itself, say). Say
        where else what it shows is tested.

Directives may be combined with ";" (`<!-- snippet: background; sender x -->`),
so a reason holds none.
Every block runs from the repository root, as a reader would after cloning,
with the venv's bin/ first on PATH (`python`, `vemo-senders`, `vemo-bridge`)
and in a registry namespace of its own group (SPOUT_NAMESPACE), so that
groups never see each other's senders. A block carries the environment it
needs in itself (GStreamer's GL elements headless, for example). A snippet
writes its files under /tmp or an ignored directory (demo-output/, dist/).
"""
from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[1]
# Namespaces under the run's prefix, which the test command checks /dev/shm for.
RUN_PREFIX = os.environ.get("VEMO_TEST_NAMESPACE_PREFIX") or "tdocs"
# Guides whose blocks need hosts of their own (a PipeWire daemon, network
# namespaces, a C compiler and the Vulkan validation layer) are run by the
# suite of what they describe, which makes those hosts, with these same rules.
OWN_RUNNERS = {
    "pipewire.md": "tests/pipewire/test_docs.py",
    "network.md": "tests/gstreamer/test_network_docs.py",
    "vulkan.md": "tests/vulkan/test_vulkan_doc.py",
    "monitor.md": "tests/monitor/test_monitor_docs.py",
}
DOCUMENTS = [REPO_ROOT / "README.md",
             *sorted(d for d in (REPO_ROOT / "docs").glob("*.md") if d.name not in OWN_RUNNERS)]
RUNNERS = {"python": [sys.executable], "sh": ["bash", "-e"], "bash": ["bash", "-e"]}
NOT_RUN = {"text"}
BLOCK_TIMEOUT_S = 300
FENCE = re.compile(r"^(?P<indent> {0,3})(?P<fence>```+|~~~+)\s*(?P<language>[\w+-]*)")
MARKER = re.compile(r"^\s*<!--\s*snippet:\s*(?P<directives>.*?)\s*-->\s*$")


@dataclass
class Block:
    path: Path
    line: int  # of the opening fence, 1-based
    language: str
    code: str
    background: bool = False
    senders: list[str] = field(default_factory=list)
    skip: str | None = None

    @property
    def where(self) -> str:
        return f"{self.path.relative_to(REPO_ROOT)}:{self.line}"


def parse_directives(text: str, where: str) -> dict:
    found: dict = {"background": False, "senders": [], "skip": None}
    for directive in filter(None, (part.strip() for part in text.split(";"))):
        word, _, rest = directive.partition(" ")
        if word == "background" and not rest:
            found["background"] = True
        elif word == "sender" and rest:
            found["senders"].append(rest.strip())
        elif word == "skip" and rest:
            found["skip"] = rest.strip()
        else:
            raise AssertionError(f"{where}: unknown snippet directive {directive!r}")
    return found


def blocks_of(path: Path) -> list[Block]:
    lines = path.read_text().splitlines()
    blocks: list[Block] = []
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        indent, fence = len(opening["indent"]), opening["fence"]
        body: list[str] = []
        end = index + 1
        while end < len(lines) and not lines[end].strip().startswith(fence):
            line = lines[end]
            # A block in a list item is indented as the item is: that much goes.
            body.append(line[indent:] if line[:indent].strip() == "" else line.lstrip())
            end += 1
        where = f"{path.relative_to(REPO_ROOT)}:{index + 1}"
        marker = MARKER.match(lines[index - 1]) if index > 0 else None
        directives = parse_directives(marker["directives"], where) if marker else {}
        blocks.append(Block(path, index + 1, opening["language"], "\n".join(body) + "\n", **directives))
        index = end + 1
    return blocks


def groups() -> list[list[Block]]:
    """Blocks to run, each background block with the block it runs beside."""
    found: list[list[Block]] = []
    pending: list[Block] = []
    for path in DOCUMENTS:
        for block in blocks_of(path):
            if block.language in NOT_RUN or block.skip:
                continue
            pending.append(block)
            if not block.background:
                found.append(pending)
                pending = []
        assert not pending, f"{pending[-1].where}: a background block with no block after it to run beside"
    return found


def test_every_block_has_a_language_this_test_knows():
    for path in DOCUMENTS:
        for block in blocks_of(path):
            assert block.language in RUNNERS or block.language in NOT_RUN, (
                f"{block.where}: a ```{block.language} block; use python, sh or bash for a program,"
                " text for anything else")


class Run:
    """One block running, its program and its output in files of the test's own."""

    def __init__(self, block: Block, env: dict[str, str], scratch: Path):
        program = scratch / f"block-{block.line}.{'py' if block.language == 'python' else 'sh'}"
        program.write_text(block.code)
        self.log = (scratch / f"block-{block.line}.log").open("w+")
        self.process = subprocess.Popen([*RUNNERS[block.language], str(program)], cwd=REPO_ROOT, env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def stop(self) -> str:
        stop(self.process)
        self.log.seek(0)
        return self.log.read()


def stop(process: subprocess.Popen) -> None:
    """Stops the block's whole process group (a shell's children too)."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
    else:
        try:
            os.killpg(process.pid, signal.SIGKILL)  # what it left running
        except ProcessLookupError:
            pass
    process.wait()


@pytest.fixture
def block_env() -> dict[str, str]:
    namespace = f"{RUN_PREFIX}d{uuid.uuid4().hex[:12]}"
    env = dict(os.environ)
    env["SPOUT_NAMESPACE"] = namespace
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    yield env
    (Path("/dev/shm") / f"spout-{os.geteuid()}-{namespace}-registry").unlink(missing_ok=True)


@pytest.mark.parametrize("group", groups(), ids=lambda group: group[-1].where)
def test_the_block_runs_as_written(group: list[Block], block_env: dict[str, str], tmp_path: Path):
    senders: list[subprocess.Popen] = []
    background: list[tuple[Block, Run]] = []
    try:
        for block in group:
            for name in block.senders:
                sender = subprocess.Popen([sys.executable, str(HERE / "fixture_sender.py"), name], env=block_env,
                                          stdout=subprocess.PIPE, text=True, start_new_session=True)
                senders.append(sender)
                assert sender.stdout and sender.stdout.readline().strip() == "sending"
            run = Run(block, block_env, tmp_path)
            if block.background:
                background.append((block, run))
                continue
            try:
                run.process.wait(BLOCK_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                pass
            code = run.process.returncode
            output = run.stop()
            assert code == 0, (f"{block.where} {'timed out' if code is None else f'exited {code}'}:\n"
                               f"{block.code}\n--- its output ---\n{output}")
        for block, run in background:
            code = run.process.poll()
            output = run.stop()
            assert code in (None, 0), f"{block.where} (background) exited {code}:\n{output}"
    finally:
        for _, run in background:
            run.stop()
        for sender in senders:
            stop(sender)


def test_guides_run_elsewhere_have_their_runner():
    for guide, runner in OWN_RUNNERS.items():
        assert (REPO_ROOT / "docs" / guide).is_file(), guide
        text = (REPO_ROOT / runner).read_text()
        assert guide in text, f"{runner} does not run docs/{guide}"
