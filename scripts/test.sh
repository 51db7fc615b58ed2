#!/usr/bin/env bash
# Runs every test of the project on this machine:
#   1. the conventions (scripts/lint.sh: clang-format, ruff, mypy, clang-tidy);
#   2. native test suites (GoogleTest, through ctest), plain, again built
#      with AddressSanitizer and UndefinedBehaviorSanitizer, and the
#      concurrency suites (names containing "Concurrency") under
#      ThreadSanitizer;
#   3. a short run of each fuzz target over the shared-memory validation;
#   4. the Python suites against the installed module, on CPython 3.13 and
#      3.11 (those of them the machine has), and the module's and package's
#      suites on CPython 3.14 (scripts/python-3.14.sh);
#   5. a check that the run left nothing of its own in /dev/shm.
# Installs what it needs first (scripts/setup.sh); a second run installs
# nothing and rebuilds only what changed. Set VEMO_SKIP_FUZZ=1 to leave out
# step 3, FUZZ_SECONDS to change how long each fuzz target runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Each line says how long the run has taken so far, so that a slow step shows.
log() { printf '\n[test %dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }
failed=()

log "setup"
# Nothing runs on a setup that failed (a process substitution would hide it).
venv_list=$(bash scripts/setup.sh) || { log "FAILED: setup"; exit 1; }
mapfile -t venvs <<<"$venv_list"

# Every registry namespace of the run (pytest's, the native suites') starts
# with this, so that step 5 finds what this run left and nothing of another's.
VEMO_TEST_NAMESPACE_PREFIX="r$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
export VEMO_TEST_NAMESPACE_PREFIX

log "conventions"
VEMO_VENV="${venvs[0]}" bash scripts/lint.sh || failed+=("lint")

configure_and_build() {  # dir, then extra cmake arguments
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVEMO_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

log "native tests"
configure_and_build build/test-native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_BUILD_EXAMPLES=ON
ctest --test-dir build/test-native --output-on-failure --timeout 300 || failed+=("native tests")

# LeakSanitizer's own tracer now and then crashed while it stopped a test
# process's threads for the leak check at exit ("LeakSanitizer has
# encountered a fatal error"), after the test passed: that gives no verdict
# on the code. The cause found (dynamic TLS, below) is switched off; this
# stays for any other. True when every failed test of the build's last ctest run
# failed only so; those run again (twice at most: on a loaded machine the
# tracer crashed twice in a row here), and any other failure stands.
only_leak_checks_broke() {  # build dir
  local temporary="$1/Testing/Temporary"
  [ -s "$temporary/LastTestsFailed.log" ] || return 1
  python3 - "$temporary/LastTest.log" "$temporary/LastTestsFailed.log" <<'EOF'
import re
import sys

log = open(sys.argv[1], errors="replace").read()
for line in open(sys.argv[2]):
    name = line.split(":", 1)[-1].strip()
    output = re.search(r"Test: " + re.escape(name) + r"\n(.*?)<end of output>", log, re.S)
    if not output or "LeakSanitizer has encountered a fatal error" not in output.group(1) \
            or "[  PASSED  ]" not in output.group(1):
        sys.exit(1)
EOF
}

log "native tests with AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build build/test-sanitize -DCMAKE_BUILD_TYPE=Debug -DVEMO_SANITIZE=ON -DVEMO_BUILD_TOOLS=OFF \
  -DVEMO_BUILD_OBS_PLUGIN=OFF
# intercept_tls_get_addr=0: to scan dynamic TLS, the runtime guesses where
# each block of it begins from what __tls_get_addr returns, and with this
# glibc some blocks get a range that starts near address zero
# ("DTLS 7 at 0x0000000010a6-0x0018000021a8" with verbosity=1); whether one
# does depends on the process's memory layout, down to the length of its
# environment, and LeakSanitizer's tracer then crashes reading it at every
# exit. Without the interception the blocks are plain heap chunks, reached
# through the thread's own TLS, and the suites' leak checks stay clean.
sanitized_ctest() {
  ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:intercept_tls_get_addr=0:${ASAN_OPTIONS:-}" \
  LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build/test-sanitize --output-on-failure --timeout 300 "$@"
}
sanitized_ok=0
sanitized_ctest && sanitized_ok=1
for rerun in 1 2; do
  [ "$sanitized_ok" = 1 ] && break
  only_leak_checks_broke build/test-sanitize || break
  log "LeakSanitizer's tracer crashed after tests that passed: those tests again ($rerun of 2)"
  sanitized_ctest --rerun-failed && sanitized_ok=1
done
[ "$sanitized_ok" = 1 ] || failed+=("sanitizer tests")

log "concurrency tests with ThreadSanitizer"
configure_and_build build/test-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_TSAN=ON -DVEMO_BUILD_TOOLS=OFF \
  -DVEMO_BUILD_OBS_PLUGIN=OFF
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp:${TSAN_OPTIONS:-}" \
  ctest --test-dir build/test-tsan --output-on-failure --timeout 300 -R Concurrency --no-tests=error \
  || failed+=("ThreadSanitizer tests")

if [ "${VEMO_SKIP_FUZZ:-0}" != 1 ] && [ -d spout/fuzz ]; then
  log "fuzzing the shared-memory validation (${FUZZ_SECONDS:-20}s per target)"
  CC=clang CXX=clang++ cmake -S . -B build/test-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEMO_FUZZ=ON -DVEMO_BUILD_TOOLS=OFF -DVEMO_BUILD_OBS_PLUGIN=OFF >/dev/null
  cmake --build build/test-fuzz -j"$(nproc)"
  for target in $(find build/test-fuzz/spout/fuzz -maxdepth 1 -type f -executable -name 'fuzz_*' | sort); do
    corpus=$(mktemp -d)
    seeds="spout/fuzz/corpus/$(basename "$target")"
    [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
    "$target" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 "$corpus" 2>"$corpus.log" \
      && echo "$(basename "$target"): no crash" \
      || { tail -n 40 "$corpus.log"; failed+=("fuzz $(basename "$target")"); }
    rm -rf "$corpus" "$corpus.log"
  done
fi

module_of() {  # the installed extension module of a venv
  "$1/bin/python" -c "import _vemo_core; print(_vemo_core.__file__)"
}
for venv in "${venvs[@]}"; do
  # The module built for the other interpreter, when the machine has two.
  other=""
  for candidate in "${venvs[@]}"; do
    [ "$candidate" != "$venv" ] && other=$(module_of "$candidate")
  done
  log "Python tests in $venv"
  VEMO_NATIVE_BUILD="$root/build/test-native" VEMO_OTHER_BUILD="$other" \
    "$venv/bin/python" -m pytest -q || failed+=("Python tests in $venv")
done

# CPython 3.14, the interpreter the shipped build is made for: the machine's
# own if it has one, else a Debian unstable root kept in build/chroot-sid, or
# testing's when unstable's packages will not install (made on the first
# run, 2.5 to 4 minutes and at most 20; then the build and 2 to 4.5 minutes
# of tests).
log "Python tests on CPython 3.14"
rc=0
# The module built for the machine's newest interpreter, for the suite's
# check that 3.14 refuses a module built for another version.
VEMO_OTHER_BUILD="$(module_of "${venvs[0]}")" bash scripts/python-3.14.sh test || rc=$?
if [ "$rc" = 77 ]; then
  # No Debian root could be made (the mirror out of reach, or neither
  # suite's packages install), so nothing ran under 3.14: said plainly, and
  # not counted as a test failure.
  log "CPython 3.14: NOT RUN, no Debian root with python3.14 could be made (see above)"
elif [ "$rc" != 0 ]; then
  failed+=("Python tests on CPython 3.14")
fi

log "leftovers in /dev/shm"
leftovers=$(find /dev/shm -maxdepth 1 -name "spout-$(id -u)-${VEMO_TEST_NAMESPACE_PREFIX}*" | sort)
if [ -n "$leftovers" ]; then
  printf '%s\n' "$leftovers"
  failed+=("leftovers in /dev/shm")
  printf '%s\n' "$leftovers" | xargs rm -f  # the next run starts clean all the same
fi

if [ ${#failed[@]} -ne 0 ]; then
  log "FAILED: ${failed[*]}"
  exit 1
fi
log "all tests passed"
