#!/usr/bin/env bash
# CPython 3.14, the interpreter the module's shipped build is made for, on a
# machine whose Debian has none: builds the module for it and runs the Python
# suites under it.
#
#   scripts/python-3.14.sh test [PYTEST ARGS...]   # build, then run the suites
#   scripts/python-3.14.sh wheel DIR               # build a wheel into DIR
#   scripts/python-3.14.sh shell [BASH ARGS...]    # a shell in the 3.14 environment
#
# A python3.14 on the machine (PATH, or a pyenv build) is used as it is, in
# .venv-3.14. Otherwise a Debian root made with debootstrap, which has
# python3.14 and pybind11 3.x, is kept in build/chroot-SUITE (made once, about
# 4 minutes; later runs reuse it and install only what is missing) and the
# work tree is mounted in it at /vemo. Unstable is tried first; when its
# packages of the day will not install, testing, which has python3.14 too.
# Mounts live in a mount namespace of their own, so nothing is left mounted
# when the script ends, however it ends.
#
# Exit status 77: no root could be made (Debian's mirror out of reach, or
# neither suite installs), so nothing ran under 3.14.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mirror=${VEMO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# The suites tried, in order (VEMO_DEBIAN_SUITES="sid" keeps to unstable).
read -r -a SUITES <<<"${VEMO_DEBIAN_SUITES:-sid testing}"
# Making roots takes this long at most, both suites together (a fresh root
# takes about 4 minutes here), so that a mirror that crawls costs the test
# command a bounded time and then reads as "not run".
deadline=$((SECONDS + ${VEMO_ROOT_MINUTES:-20} * 60))
limit() {  # seconds for one step: its own bound, or what is left if less
  local left=$((deadline - SECONDS))
  [ "$left" -lt "$1" ] || left=$1
  echo $((left > 1 ? left : 1))
}
chroot_dir=""  # the root in use and its suite, set by prepare_root
used_suite=""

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

# Makes the root of one suite in $chroot_dir, unless an earlier run did.
make_root() {
  local suite=$1 log_file="$root/build/chroot-$1.log"
  [ -f "$chroot_dir/.vemo-complete" ] && return 0
  command -v debootstrap >/dev/null || { log "debootstrap is not installed (scripts/setup.sh installs it)"; exit 1; }
  log "making a Debian $suite root in $chroot_dir (once, about 90 s)"
  rm -rf --one-file-system "$chroot_dir"
  mkdir -p "$chroot_dir"
  # minbase: apt and dpkg, nothing of a booting system. Bounded, so that a
  # mirror that stops answering costs minutes, not the run; in a mount
  # namespace of its own, so that what its second stage mounts in the root
  # goes with it even when it is killed.
  if ! timeout --kill-after=30 "$(limit 600)" unshare --mount --propagation private -- \
      debootstrap --variant=minbase "$suite" "$chroot_dir" "$mirror" >"$log_file" 2>&1; then
    tail -n 15 "$log_file" >&2
    # The second stage writes its own log inside the root.
    [ -f "$chroot_dir/debootstrap/debootstrap.log" ] && tail -n 15 "$chroot_dir/debootstrap/debootstrap.log" >&2
    log "debootstrap of Debian $suite failed (its log: $log_file)"
    rm -rf --one-file-system "$chroot_dir"
    return 1
  fi
  # Nothing in the root is booted: a package's postinst that would start a
  # service is told not to (invoke-rc.d's and deb-systemd-invoke's rule).
  printf '#!/bin/sh\nexit 101\n' >"$chroot_dir/usr/sbin/policy-rc.d"
  chmod 755 "$chroot_dir/usr/sbin/policy-rc.d"
  touch "$chroot_dir/.vemo-complete"
}

# Runs a command inside the root with the work tree at /vemo and the host's
# /dev/shm (senders and receivers of both sides meet there), /proc and /dev.
# pip inside reaches the package index the way the machine's own pip does:
# its PIP_* settings, proxies and certificate bundle come along. The bundle
# is mounted beside the root's own, never over it: ca-certificates in the
# root renames a new bundle onto /etc/ssl/certs/ca-certificates.crt, which
# a file mounted there refuses (EBUSY), and its postinst, then python3-pip-whl
# and python3.14-venv after it, fail to configure.
in_root() {
  local passed=() variable
  for variable in $(compgen -e | grep -E '^(PIP_[A-Z_]+|https?_proxy|HTTPS?_PROXY|no_proxy|NO_PROXY)$' \
      | grep -vx PIP_CERT || true); do
    # A find-links directory of the machine is not in the root; a URL is.
    [ "$variable" = PIP_FIND_LINKS ] && [[ ${!variable} != *://* ]] && continue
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
    bundle=${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}
    certs=()
    if [ -f "$bundle" ]; then
      mkdir -p "$r/run/vemo"
      touch "$r/run/vemo/host-ca-certificates.crt"
      mount --bind -o ro "$bundle" "$r/run/vemo/host-ca-certificates.crt"
      certs=(PIP_CERT=/run/vemo/host-ca-certificates.crt SSL_CERT_FILE=/run/vemo/host-ca-certificates.crt)
    fi
    [ -f /etc/pip.conf ] && cp /etc/pip.conf "$r/etc/pip.conf"
    # The module built for another interpreter, when it is in the work tree,
    # as the root sees it.
    other=""
    case "${VEMO_OTHER_BUILD:-}" in "$0"/*) other=/vemo/${VEMO_OTHER_BUILD#"$0"/} ;; esac
    exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "${certs[@]}" \
      SPOUT_NAMESPACE="${SPOUT_NAMESPACE:-}" VEMO_TEST_NAMESPACE_PREFIX="${VEMO_TEST_NAMESPACE_PREFIX:-}" \
      VEMO_OTHER_BUILD="$other" CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" "$@"
  ' "$root" "$chroot_dir" env "${passed[@]}" "$@"
}

# Installs CHROOT_APT_PACKAGES into the root of one suite. A failed install
# is retried once after dpkg has finished what it left half-configured (a
# trigger or a postinst that failed for a reason of the moment); what failed
# in the end is named, from apt's own log in the root.
install_packages() {
  local suite=$1 apt_log="$root/build/chroot-$1-apt.log" try
  local term_log="$chroot_dir/var/log/apt/term.log" seen
  seen=$(stat -c %s "$term_log" 2>/dev/null || echo 0)  # what earlier runs wrote there
  log "installing into the Debian $suite root: ${CHROOT_APT_PACKAGES[*]}"
  # The suite's Release file may be past its Valid-Until when the mirror
  # the machine reaches is a snapshot older than the machine's clock; the
  # signatures are checked all the same.
  if ! in_root timeout "$(limit 300)" apt-get -o Acquire::Check-Valid-Until=false -o Acquire::Retries=3 update -qq \
      >"$apt_log" 2>&1; then
    tail -n 5 "$apt_log" >&2
    log "apt-get update failed in the Debian $suite root (its log: $apt_log)"
    return 1
  fi
  for try in 1 2; do
    if in_root timeout "$(limit 900)" apt-get install -y -q --no-install-recommends -o Acquire::Retries=3 \
        "${CHROOT_APT_PACKAGES[@]}" >>"$apt_log" 2>&1; then
      printf '%s\n' "${CHROOT_APT_PACKAGES[@]}" >"$chroot_dir/.vemo-packages"
      return 0
    fi
    if [ "$try" = 1 ]; then
      log "apt-get install failed in the Debian $suite root; configuring what dpkg left, then once more"
      in_root timeout "$(limit 300)" dpkg --configure -a >>"$apt_log" 2>&1 || true
    fi
  done
  # What apt refused, and each package whose maintainer script failed with
  # the script's own last words before it (from apt's term.log in the root).
  {
    grep -h -E '^E: ' "$apt_log" || true
    tail -c +$((seen + 1)) "$term_log" | grep -B3 -A1 -E '^dpkg: error processing package'
  } 2>/dev/null | awk '!seen[$0]++' | tail -n 25 >&2 || true
  log "Debian $suite's packages would not install in the root (apt's output: $apt_log)"
  return 1
}

# Picks a root with python3.14 and the build's packages, making it if need
# be: a root that an earlier run completed first, then the suites in order.
prepare_root() {
  local suite ordered=()
  for suite in "${SUITES[@]}"; do
    [ -f "$root/build/chroot-$suite/.vemo-packages" ] && ordered+=("$suite")
  done
  for suite in "${SUITES[@]}"; do
    [ -f "$root/build/chroot-$suite/.vemo-packages" ] || ordered+=("$suite")
  done
  for suite in "${ordered[@]}"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      log "making the roots took ${VEMO_ROOT_MINUTES:-20} minutes: Debian $suite not tried"
      break
    fi
    chroot_dir="$root/build/chroot-$suite"
    make_root "$suite" || continue
    if ! cmp -s <(printf '%s\n' "${CHROOT_APT_PACKAGES[@]}") "$chroot_dir/.vemo-packages"; then
      install_packages "$suite" || continue
    fi
    used_suite=$suite
    break
  done
  if [ -z "$used_suite" ]; then
    log "no Debian root with python3.14 could be made (suites tried: ${SUITES[*]}; mirror: $mirror)"
    exit 77
  fi
  [ "$used_suite" = "${SUITES[0]}" ] \
    || log "this run uses Debian $used_suite, not ${SUITES[0]} (remove $chroot_dir to try ${SUITES[0]} first again)"
  # The venv lives in the root, not in the work tree: its interpreter path
  # is the root's.
  in_root bash -c '
    set -e
    [ -x /opt/venv-3.14/bin/python ] || python3.14 -m venv /opt/venv-3.14
    /opt/venv-3.14/bin/python -m pip install -q --disable-pip-version-check "$@"
  ' _ "${CHROOT_PIP_PACKAGES[@]}"
  log "building (what changed) and installing the module for $(in_root python3.14 -V) in the Debian $used_suite root"
  in_root bash -c 'cd /vemo && /opt/venv-3.14/bin/python -m pip install -q --no-deps --no-build-isolation \
    --disable-pip-version-check --config-settings=build-dir="build/wheel-3.14-$1" .' _ "$used_suite"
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
      --disable-pip-version-check --config-settings=build-dir="build/wheel-3.14-$2" -w "$1"' _ "$rel" "$used_suite"
    ;;
  shell)
    prepare_root
    in_root bash "$@"
    ;;
  *)
    log "unknown command: $command (test, wheel or shell)"
    exit 2
    ;;
esac
