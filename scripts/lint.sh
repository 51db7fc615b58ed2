#!/usr/bin/env bash
# The project's conventions, checked by tools:
#   clang-format (.clang-format)  every C and C++ file;
#   ruff (pyproject.toml)         every Python file;
#   mypy (pyproject.toml)         the Python package and tools;
#   clang-tidy (.clang-tidy)      every translation unit of the library, the
#                                 module and the tools (test code is left to
#                                 the compiler's warnings and the sanitizers).
#
#   scripts/lint.sh          check; exits non-zero when a tool finds something
#   scripts/lint.sh --fix    first rewrite the files clang-format and ruff can
#                            fix (formatting, import order, ...), then check
#
# The Python tools come from $VEMO_VENV, else from the venv scripts/setup.sh
# makes for the newest Python. clang-tidy reads the compile commands of a
# CMake configuration in build/lint (configured here, never built).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: scripts/lint.sh [--fix]" >&2; exit 2 ;;
esac

venv=${VEMO_VENV:-$(bash scripts/setup.sh --newest)}
failed=()
log() { printf '[lint] %s\n' "$*"; }

# Tracked files and new ones not ignored: what a commit would hold.
project_files() { git ls-files -z --cached --others --exclude-standard -- "$@"; }

log "clang-format"
if [ "$fix" = 1 ]; then
  project_files '*.c' '*.cpp' '*.h' | xargs -0 -r clang-format -i
fi
project_files '*.c' '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run --Werror || failed+=(clang-format)

log "ruff"
if [ "$fix" = 1 ]; then
  "$venv/bin/ruff" check --fix --quiet . || true  # what it cannot fix is reported just below
fi
"$venv/bin/ruff" check . || failed+=(ruff)

log "mypy"
"$venv/bin/python" -m mypy || failed+=(mypy)

log "clang-tidy"
cmake -S . -B build/lint -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DVEMO_BUILD_MODULE=ON -DVEMO_BUILD_EXAMPLES=ON \
  -DPython_EXECUTABLE="$venv/bin/python" -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" \
  >/dev/null
# The sources the compile commands name under these directories, each once.
"$venv/bin/python" - "$root" build/lint/compile_commands.json <<'EOF' > build/lint/tidy-files
import json, sys
root, commands = sys.argv[1], json.load(open(sys.argv[2]))
checked = ("include/", "module/", "sender/", "receiver/", "spout/src/", "tools/", "examples/")
files = {c["file"] for c in commands if c["file"].startswith(root + "/")
         and c["file"][len(root) + 1:].startswith(checked)}
print("\n".join(sorted(files)))
EOF
# clang calls itself GCC 4.2, which Python 3.13's headers take for a compiler
# without atomic builtins; clang has them.
xargs -r -P "$(nproc)" -n 4 clang-tidy -p build/lint --quiet --extra-arg=-D_Py_USE_GCC_BUILTIN_ATOMICS=1 \
  < build/lint/tidy-files 2>/dev/null \
  || failed+=(clang-tidy)

if [ ${#failed[@]} -ne 0 ]; then
  log "FAILED: ${failed[*]}"
  exit 1
fi
log "clean"
