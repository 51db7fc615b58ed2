#!/usr/bin/env bash
# Installs what building and testing vemo needs on a Debian machine, then
# makes a virtual environment per Python version with the module installed.
#
#   scripts/setup.sh [3.13 [3.11 ...]]     default: 3.13
#
# Prints the venv directories it made. Safe to run again: it installs only
# what is missing and reinstalls the module from the working tree.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libepoxy-dev libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri libgles-dev
  libgtest-dev
  clang libclang-rt-14-dev
  xvfb x11-apps libglfw3
  # GPU sharing: Vulkan headers to build; the loader and lavapipe (Mesa's
  # software Vulkan) so that the GPU path runs and is tested without a GPU.
  libvulkan-dev libvulkan1 mesa-vulkan-drivers vulkan-tools
)
PIP_TEST_PACKAGES=(
  "pytest>=8" "moderngl>=5.10" "numpy>=1.26" "Pillow>=10" "glfw>=2.7" "mypy>=1.10"
  "PyOpenGL>=3.1.7" "matplotlib>=3.8" "psutil>=5.9" "rich>=13.7" "opencv-python-headless>=4.8"
)

log() { printf '[setup] %s\n' "$*" >&2; }

install_apt_packages() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    log "missing Debian packages (run as root or install them): ${missing[*]}"
    exit 1
  fi
  log "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

python_for() {  # the interpreter of one minor version, e.g. 3.13
  local version=$1 prefix
  if command -v pyenv >/dev/null 2>&1; then
    prefix=$(pyenv prefix "$(pyenv versions --bare | grep -E "^${version//./\\.}(\.[0-9]+)?$" | sort -V | tail -n1)" 2>/dev/null || true)
    if [ -n "$prefix" ] && [ -x "$prefix/bin/python3" ]; then echo "$prefix/bin/python3"; return; fi
  fi
  command -v "python$version" || { log "no Python $version found"; exit 1; }
}

make_venv() {  # make_venv 3.13 -> .venv-3.13 with the module and test tools
  local version=$1 venv=".venv-$1"
  if [ ! -x "$venv/bin/python" ]; then
    log "creating $venv"
    "$(python_for "$version")" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
  "$venv/bin/python" -m pip install -q "${PIP_TEST_PACKAGES[@]}"
  log "building and installing the module into $venv"
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps .
  echo "$venv"
}

install_apt_packages
versions=("$@")
[ ${#versions[@]} -eq 0 ] && versions=(3.13)
for v in "${versions[@]}"; do make_venv "$v"; done
