"""vemosrc ! pipewiresink: a vemo sender into PipeWire the GStreamer way
(the benchmark's third publish row), against GStreamer's own pipewiresink
and pipewiresrc, every pixel compared."""
from __future__ import annotations

import uuid

import frames
from pw_support import Capture, wait_until

from bench.hosts.gst_launch import HEADLESS_GL


def test_vemosrc_into_pipewiresink_reaches_pipewiresrc_exactly(pipewire, env, sender, processes, native_build,
                                                                tmp_path):
    # vemosrc used to hand pipewiresink's pool a config of no size before the
    # first frame, and the pool, active from then on, made buffers without
    # memory: no frame ever reached PipeWire.
    gst_env = {**env, **HEADLESS_GL, "GST_PLUGIN_PATH": str(native_build / "plugins" / "gstreamer"),
               "GST_REGISTRY": str(tmp_path / "registry.bin"), "XDG_DATA_HOME": str(tmp_path / "data")}
    name, _ = sender("64x48")
    node = "vemo.test.gst." + uuid.uuid4().hex[:8]
    props = f'"props,media.class=Video/Source,node.name={node}"'
    maker = processes(["gst-launch-1.0", "-q", "vemosrc", f"sender-name={name}", "!", "video/x-raw,format=RGBA", "!",
                       "pipewiresink", "sync=false", f"stream-properties={props}"], gst_env)
    wait_until(lambda: node in pipewire.nodes() or not maker.running(), timeout=20, what=f"node {node}")
    capture = Capture(gst_env, node, tmp_path / "frames")
    wait_until(lambda: len(capture.files()) >= 20 or not maker.running(), timeout=20, what="20 frames")
    capture.stop()
    assert maker.running(), maker.output()
    numbers = [frames.check(f) for f in capture.frames([(64, 48)])]  # whole frames, top row first
    assert len(numbers) >= 20 and numbers == sorted(set(numbers)), numbers
