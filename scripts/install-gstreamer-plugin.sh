#!/usr/bin/env bash
# Builds the GStreamer plugin and installs it where GStreamer looks for the
# user's own plugins, $XDG_DATA_HOME/gstreamer-1.0/plugins (by default
# ~/.local/share/gstreamer-1.0/plugins), so that gst-inspect-1.0 vemosink and
# gst-launch-1.0 find vemosink and vemosrc in any new shell with no variable
# set. scripts/setup.sh runs it.
#
#   scripts/install-gstreamer-plugin.sh [BUILD_DIR]
#
# BUILD_DIR: an existing CMake build of the project to take the plugin from;
# without it, build/gstreamer-plugin is configured and built.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/gstreamer-plugin}
dest="${XDG_DATA_HOME:-$HOME/.local/share}/gstreamer-1.0/plugins"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMO_BUILD_TOOLS=OFF \
    -DVEMO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target gstvemo -j"$(nproc)" >/dev/null
install -D -m 0644 "$build/plugins/gstreamer/libgstvemo.so" "$dest/libgstvemo.so"
echo "$dest/libgstvemo.so"
