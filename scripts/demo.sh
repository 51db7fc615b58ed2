#!/usr/bin/env bash
# The quick start: installs what is needed, builds the module, then runs a
# sender process and a receiver process that share an animated texture and
# verifies the last frame pixel for pixel. Options go to demo/run_demo.py
# (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=$(bash scripts/setup.sh --newest)
exec "$venv/bin/python" demo/run_demo.py "$@"
