#!/usr/bin/env bash
# The quick start: installs what the demo needs (setup.sh's demo profile,
# nothing of GStreamer, OBS or the test tools), builds the module, then runs a
# sender process and a receiver process that share an animated texture and
# verifies the last frame pixel for pixel. Options go to demo/run_demo.py
# (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
# --help answers at once, and a mistyped option is refused before anything is
# installed: the options are checked with the standard library alone.
for arg in "$@"; do
  case "$arg" in -h | --help) exec python3 demo/demo_options.py --help ;; esac
done
python3 demo/demo_options.py "$@"
venv=$(bash scripts/setup.sh --newest --profile demo)
exec "$venv/bin/python" demo/run_demo.py "$@"
