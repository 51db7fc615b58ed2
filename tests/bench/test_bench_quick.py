"""The benchmark's quick mode, on tiny frames, still runs from end to end and
writes its table, JSON and chart. Proves it works; judges no figure."""
from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]


def test_quick_run_measures_every_path_and_writes_its_outputs(tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "bench", "--quick", "--configs", "64x36:rgba8,40x24:rgba16f",
         "--frames", "5", "--e2e-seconds", "0.3", "--memory-frames", "60", "--image-sizes", "48x20",
         "--waiting-seconds", "0.3", "--gst-sizes", "64x48", "--gst-seconds", "0.5",
         "--gpu-configs", "64x36:rgba8", "--pw-sizes", "64x48", "--pw-seconds", "0.5", "--out", str(tmp_path)],
        cwd=REPO_ROOT, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "goals:" in run.stdout
    # Brackets in a cell are text, not markup the table renderer swallows.
    assert "memcpy ms  med [p10-p90]" in run.stdout
    # The progress display's count of steps is the run's: the last step is
    # numbered N of N.
    steps = re.findall(r"\((\d+)/(\d+)\)", run.stderr)
    assert steps and steps[-1][0] == steps[-1][1], run.stderr

    results = json.loads((tmp_path / "results.json").read_text())
    assert results["errors"] == []
    assert [c["key"] for c in results["configs"]] == ["64x36_rgba8", "40x24_rgba16f"]
    for config in results["configs"]:
        assert config["calls"]["vemo"]["memcpy_ms"]["n"] > 0
        for path in ("vemo", "usual"):
            assert config["calls"][path]["send_ms"]["n"] == 5
            assert config["calls"][path]["receive_ms"]["n"] == 5
            assert config["e2e"][path]["frames_delivered"] > 0
        assert config["e2e"]["vemo"]["latency_ms"]["n"] > 0
        assert config["calls"]["vemo"]["send_reported_ms"] is not None
        assert config["ratios"]["receive_over_shm_memcpy"] > 0
        # No fixed reference rate exists for these tiny frames.
        assert config["ratios"]["e2e_rate_over_reference"] is None
    (images,) = results["images"]
    assert images["label"] == "48x20" and images["calls"]["error"] is None
    assert images["calls"]["wrong_frames"] == 0 and images["calls"]["frame_publish_ms"]["n"] == 5
    for path in ("vemo", "shared memory + lock", "shared memory, no lock"):
        assert images["e2e"][path]["error"] is None and images["e2e"][path]["frames_delivered"] > 0, path
    assert images["e2e"]["vemo"]["torn_frames"] == 0
    (gpu,) = results["gpu_paths"]
    assert gpu["label"] == "64x36 rgba8"
    for path, offered in (("gpu", True), ("shared memory", False)):
        figures = gpu["paths"][path]
        assert figures["error"] is None and figures["send_ms"]["n"] > 0 and figures["delivered_fps"] > 0, path
        assert figures["sender_offered_gpu"] is offered, path
    waiting = results["waiting"]
    assert {(r["mode"], r["receivers"]) for r in waiting["runs"]} == {
        (mode, count) for mode in ("wait", "spin", "poll", "futex", "C futex") for count in (1, 2, 4, 8)}
    for run in waiting["runs"]:
        assert run["error"] is None and run["fps_per_receiver"] > 0, run
    assert [f["frame_sync"] for f in waiting["frame_sync"]] == [False, True]
    assert all(f["error"] is None and f["send_ms_median"] is not None for f in waiting["frame_sync"])
    assert results["memory"]["frames_sent"] == 60
    (pw_size,) = json.loads((tmp_path / "pipewire.json").read_text())["sizes"]
    for path in ("publish, vemo-pipewire", "receive, vemo-pipewire", "publish, pipewiresink"):
        figures = pw_size["paths"]["paced"][path]
        assert figures["error"] is None and figures["fps"] > 0, figures
    assert results["memory"]["sender_rss"] is not None
    assert {g["status"] for g in results["goals"]} <= {"pass", "miss", "n/a"}
    # The GStreamer pairs ran wherever GStreamer and the plugin are installed
    # (scripts/setup.sh installs both); elsewhere the section says why not.
    gst = results["gstreamer"]
    if gst["error"] is None:
        [size] = gst["sizes"]
        assert set(size["pairs"]) == {"vemo", "shm", "vemo GL", "shm GL", "GL source alone"}
        for figures in size["pairs"].values():
            assert figures["frames"] > 0 and figures["whole_frames"] == figures["frames"]
    else:
        assert "not" in gst["error"]
    assert (tmp_path / "cost_per_frame.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The Vulkan rows, at the GPU path's size: both pairs, the Vulkan receiver on the ring.
    vulkan = (tmp_path / "vulkan.md").read_text()
    assert "| vulkan to vulkan | 64x36 rgba8 |" in vulkan and "| vulkan to gl | 64x36 rgba8 |" in vulkan
    assert vulkan.count("| yes |") == 1, vulkan


def test_flood_run_finds_the_senders_sockets_and_reports_its_goal():
    """`python -m bench flood`: the flood runs as another user against the
    sockets it finds, as an attacker would, and the line gives the ratio."""
    run = subprocess.run([sys.executable, "-m", "bench", "flood", "--rounds", "1", "--seconds", "0.3"],
                         cwd=REPO_ROOT, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(r"[1-9]\d* sockets flooded by 4 processes of the user nobody", run.stdout), run.stdout
    assert re.search(r"ratio \d\.\d\d, goal at least 0\.90: (met|missed)", run.stdout), run.stdout
