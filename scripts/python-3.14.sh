#!/usr/bin/env bash
# CPython 3.14, the interpreter the module's shipped build is made for, on a
# machine whose Debian has none: builds the module for it and runs the Python
# suites under it.
#
#   scripts/python-3.14.sh test [PYTEST ARGS...]   # build, then run the suites
#   scripts/python-3.14.sh wheel DIR               # build a wheel into DIR
#   scripts/python-3.14.sh shell                   # a shell in the 3.14 environment
#
# A python3.14 on the machine (PATH, or a pyenv build) is used as it is, in
# .venv-3.14. Otherwise a Debian unstable root made with debootstrap, which
# has python3.14 and pybind11 3.x, is kept in build/chroot-sid (made once,
# about 5 minutes; later runs reuse it and install only what is missing) and
# the work tree is mounted in it at /vemo. Mounts live in a mount namespace of
# their own, so nothing is left mounted when the script ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
chroot_dir="$root/build/chroot-sid"
mirror=${VEMO_DEBIAN_MIRROR:-http://deb.debian.org/debian}

log() { printf '[3.14] %s\n' "$*" >&2; }

# What the module and its Python suites need inside the root, one group a line.
CHROOT_APT_PACKAGES=(
  python3.14 python3.14-dev python3.14-venv     # the interpreter, its headers, venvs
  build-essential cmake ninja-build pkg-config  # the module's build
  libepoxy-dev libvulkan-dev libegl-dev libgl-dev libopengl-dev  # the library, its GL and Vulkan calls
  libegl-mesa0 libgl1-mesa-dri                  # Mesa's headless EGL and llvmpipe, at run time
  ca-certificates                               # pip over https
)
CHROOT_PIP_PACKAGES=(
  "scikit-build-core>=0.10" "pybind11>=3.0,<4"
  "pytest>=8" "moderngl>=5.10" "numpy>=1.26" "Pillow>=10" "opencv-python-headless>=4.8"
)
# The suites of the module and the package; those of GStreamer, OBS and the
# benchmark run on the machine's own interpreters.
PYTEST_SUITES=(tests/python tests/images tests/waiting tests/textures tests/e2e)

host_python314() {
  local found prefix
  if command -v pyenv >/dev/null 2>&1; then
    found=$(pyenv versions --bare | grep -E '^3\.14(\.[0-9]+)?$' | sort -V | tail -n1 || true)
    # `pyenv prefix ""` names the default version: never ask it that.
    prefix=$([ -n "$found" ] && pyenv prefix "$found" 2>/dev/null || true)
    if [ -n "$prefix" ] && [ -x "$prefix/bin/python3" ]; then echo "$prefix/bin/python3"; return; fi
  fi
  command -v python3.14 || true
}

make_root() {
  [ -f "$chroot_dir/.vemo-complete" ] && return 0
  command -v debootstrap >/dev/null || { log "debootstrap is not installed (scripts/setup.sh installs it)"; exit 1; }
  log "making a Debian unstable root in $chroot_dir (once)"
  rm -rf "$chroot_dir"
  mkdir -p "$chroot_dir"
  # minbase: apt and dpkg, nothing of a booting system.
  debootstrap --variant=minbase sid "$chroot_dir" "$mirror" >"$root/build/chroot-sid.log" 2>&1 \
    || { tail -n 20 "$root/build/chroot-sid.log" >&2; log "debootstrap failed"; exit 77; }
  touch "$chroot_dir/.vemo-complete"
}

# Runs a command inside the root with the work tree at /vemo and the host's
# /dev/shm (senders and receivers of both sides meet there), /proc and /dev.
# pip inside reaches the package index the way the machine's own pip does:
# its PIP_* settings, proxies and certificate bundle come along.
in_root() {
  local passed=() variable
  for variable in $(compgen -e | grep -E '^(PIP_[A-Z_]+|https?_proxy|HTTPS?_PROXY|no_proxy|NO_PROXY)$' || true); do
    passed+=("$variable=${!variable}")
  done
  unshare --mount --propagation private -- bash -c '
    set -e
    r=$1; shift
    mkdir -p "$r/vemo"
    mount --bind "$0" "$r/vemo"
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount --bind /dev/shm "$r/dev/shm"
    cp /etc/resolv.conf "$r/etc/resolv.conf"
    if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
      mkdir -p "$r/etc/ssl/certs"
      touch "$r/etc/ssl/certs/ca-certificates.crt"
      mount --bind /etc/ssl/certs/ca-certificates.crt "$r/etc/ssl/certs/ca-certificates.crt"
    fi
    [ -f /etc/pip.conf ] && cp /etc/pip.conf "$r/etc/pip.conf"
    exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      SPOUT_NAMESPACE="${SPOUT_NAMESPACE:-}" VEMO_TEST_NAMESPACE_PREFIX="${VEMO_TEST_NAMESPACE_PREFIX:-}" \
      CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" "$@"
  ' "$root" "$chroot_dir" env "${passed[@]}" "$@"
}

prepare_root() {
  make_root
  local missing
  missing=$(in_root dpkg-query -W -f='${Package} ${Status}\n' "${CHROOT_APT_PACKAGES[@]}" 2>/dev/null \
    | awk '$NF != "installed" {print $1}' || true)
  # dpkg-query names no package it has never heard of: count them too.
  if [ -n "$missing" ] || [ "$(in_root dpkg-query -W "${CHROOT_APT_PACKAGES[@]}" 2>/dev/null | wc -l)" \
      -lt ${#CHROOT_APT_PACKAGES[@]} ]; then
    log "installing into the root: ${CHROOT_APT_PACKAGES[*]}"
    # The suite's Release file may be past its Valid-Until when the mirror
    # the machine reaches is a snapshot older than the machine's clock; the
    # signatures are checked all the same.
    # Unstable moves under us: a package of the day that will not install
    # says nothing of this project, so it exits 77 (the root could not be
    # made), which the test command reports apart from a failed test.
    in_root apt-get -o Acquire::Check-Valid-Until=false update -qq \
      || { log "apt-get update failed in the unstable root"; exit 77; }
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${CHROOT_APT_PACKAGES[@]}" >/dev/null \
      || { log "Debian unstable's packages would not install in the root today"; exit 77; }
  fi
  # The venv lives in the root, not in the work tree: its interpreter path
  # is the root's.
  in_root bash -c '
    set -e
    [ -x /opt/venv-3.14/bin/python ] || python3.14 -m venv /opt/venv-3.14
    /opt/venv-3.14/bin/python -m pip install -q --disable-pip-version-check "$@"
  ' _ "${CHROOT_PIP_PACKAGES[@]}"
  log "building (what changed) and installing the module for $(in_root python3.14 -V)"
  in_root bash -c 'cd /vemo && /opt/venv-3.14/bin/python -m pip install -q --no-deps --no-build-isolation \
    --disable-pip-version-check --config-settings=build-dir=build/wheel-3.14-chroot .'
}

command=${1:-test}
shift || true
host=$(host_python314)
case "$command" in
  test)
    if [ -n "$host" ]; then
      # setup.sh makes .venv-3.14 like every other version's venv.
      venv=$(bash scripts/setup.sh 3.14 | tail -n1)
      exec "$venv/bin/python" -m pytest -q "${PYTEST_SUITES[@]}" "$@"
    fi
    prepare_root
    in_root bash -c 'cd /vemo && exec /opt/venv-3.14/bin/python -m pytest -q -p no:cacheprovider "$@"' _ \
      "${PYTEST_SUITES[@]}" "$@"
    ;;
  wheel)
    out=${1:?"usage: $0 wheel DIR"}
    mkdir -p "$out"
    if [ -n "$host" ]; then
      exec "$host" -m pip wheel . --no-deps -w "$out"
    fi
    prepare_root
    # The wheel is written inside the work tree, which the root sees at /vemo.
    rel=$(realpath --relative-to="$root" "$out")
    case "$rel" in ../*) log "DIR must be inside the work tree"; exit 1 ;; esac
    in_root bash -c 'cd /vemo && /opt/venv-3.14/bin/python -m pip wheel . --no-deps --no-build-isolation \
      --disable-pip-version-check --config-settings=build-dir=build/wheel-3.14-chroot -w "$1"' _ "$rel"
    ;;
  shell)
    prepare_root
    in_root bash
    ;;
  *)
    log "unknown command: $command (test, wheel or shell)"
    exit 2
    ;;
esac
