#!/usr/bin/env bash
# Configures (once) and builds TOLMAR into build/ (or $TOLMAR_BUILD_DIR).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLMAR_BUILD_DIR:-$here/build}"
[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$here" -B "$build" "$@"
cmake --build "$build" --parallel "$(nproc 2>/dev/null || sysctl -n hw.ncpu)"
