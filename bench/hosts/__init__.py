"""The host programs the benchmark drives: OBS Studio and GStreamer (shared with tests/)."""
