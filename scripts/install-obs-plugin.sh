#!/usr/bin/env bash
# Installs the OBS plugin from a build directory into OBS's per-user plugin
# folder, where OBS loads it on its next start:
#   <config>/obs-studio/plugins/vemo/bin/64bit/vemo.so
#   <config>/obs-studio/plugins/vemo/data/locale/en-US.ini
#
#   scripts/install-obs-plugin.sh BUILD_DIR [OBS_CONFIG_DIR]
#
# OBS_CONFIG_DIR defaults to ${XDG_CONFIG_HOME:-~/.config}/obs-studio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: install-obs-plugin.sh BUILD_DIR [OBS_CONFIG_DIR]}
config=${2:-${XDG_CONFIG_HOME:-$HOME/.config}/obs-studio}
plugin="$build/plugins/obs/vemo.so"
[ -f "$plugin" ] || { echo "no OBS plugin in $build (is libobs-dev installed?)" >&2; exit 1; }
target="$config/plugins/vemo"
install -D -m 0755 "$plugin" "$target/bin/64bit/vemo.so"
rm -rf "$target/data"
mkdir -p "$target/data"
cp -r "$root/plugins/obs/data/." "$target/data/"
echo "$target"
