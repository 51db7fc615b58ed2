"""The benchmark's frame check: whatever it reads back decides what counts as
a torn frame, so a fault here would hide tearing or invent it."""
from __future__ import annotations

import numpy as np
import pytest

from bench.measure.e2e import analyze
from bench.measure.e2e_worker import ReceivedRun, SentRun
from bench.measure.formats import FORMATS, FrameConfig
from bench.measure.frame_stamp import TORN, FrameStamper, StampReader, decode, encode, stamp_rows


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("height", [1, 2, 7])
def test_stamp_round_trips_through_a_texture(gl_context, fmt, height):
    # Every byte of the number must survive each format, half floats included.
    config = FrameConfig(5, height, FORMATS[fmt])
    texture = gl_context.texture((5, height), 4, dtype=config.fmt.moderngl_dtype)
    stamper, reader = FrameStamper(texture, config), StampReader(gl_context, texture, config)
    for frame in (1, 0x01020304, 0xFFFFFFFF):
        stamper.stamp(frame)
        assert reader.frame_number() == frame
    reader.release()
    texture.release()


@pytest.mark.parametrize("fmt", ["rgba8", "rgba32f"])
def test_frame_made_of_two_frames_reads_as_torn(gl_context, fmt):
    config = FrameConfig(4, 9, FORMATS[fmt])
    texture = gl_context.texture((4, 9), 4, dtype=config.fmt.moderngl_dtype)
    FrameStamper(texture, config).stamp(41)
    # The lower rows already hold the next frame: what a reader copying
    # while the writer overtakes it would see.
    for row in stamp_rows(9)[2:]:
        texture.write(encode(42, config), viewport=(0, row, 1, 1))
    reader = StampReader(gl_context, texture, config)
    assert reader.frame_number() == TORN
    reader.release()
    texture.release()


@pytest.mark.parametrize("values", [
    [0.5, 0, 0, 0],              # not a byte value
    [256.0, 0, 0, 0],            # out of range
    [float("nan"), 0, 0, 0],     # garbage memory
])
def test_non_stamp_pixel_is_not_a_frame_number(values):
    config = FrameConfig(1, 1, FORMATS["rgba32f"])
    assert decode(np.array(values, dtype=np.float32).tobytes(), config) == TORN


def test_analysis_matches_each_delivery_to_its_own_send():
    # Frames 6..8 were sent (5 was warm-up); the receiver saw the warm-up
    # frame, 7, a torn one, 8 twice and a number nobody sent.
    no_rss = np.array([], dtype=np.int64)
    sent = SentRun(first_frame=6, sent=3, end_ns=np.array([1_000_000, 2_000_000, 3_000_000]),
                   wall_ms=np.array([0.5, 0.5, 0.5]), reported_ms=np.full(3, np.nan),
                   cpu_s=0.003, wall_s=0.003, rss=no_rss, rss_every=0)
    received = ReceivedRun(
        delivered=6, frame_numbers=np.array([5, 7, TORN, 8, 8, 99]),
        end_ns=np.array([900_000, 2_500_000, 2_600_000, 4_000_000, 4_100_000, 4_200_000]),
        wall_ms=np.full(6, 0.2), reported_ms=np.full(6, np.nan), failures=0, polls=6,
        torn_after_failure=0, last_error=None, cpu_s=0.005, wall_s=0.005, rss=no_rss, rss_every=0)
    result = analyze([(sent, received)])
    assert result.frames_delivered == 5
    assert (result.torn_frames, result.corrupt_frames, result.repeated_frames) == (1, 1, 1)
    # 7: 2.5 - 2.0 ms; 8: 4.0 - 3.0 and 4.1 - 3.0 ms.
    assert result.latency_ms is not None and result.latency_ms.n == 3
    assert result.latency_ms.median == pytest.approx(1.0)
    assert result.receiver_cpu_ms_per_frame == pytest.approx(1.0)
