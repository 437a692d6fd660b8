#!/usr/bin/env bash
# Configures and builds TOLMAR into build/ (or $TOLMAR_BUILD_DIR). The
# folder is configured when it is new and whenever settings are given, e.g.
# `scripts/build.sh -DTOLMAR_TESTS=OFF`.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLMAR_BUILD_DIR:-$here/build}"
if [[ ! -f "$build/CMakeCache.txt" || $# -gt 0 ]]; then cmake -S "$here" -B "$build" "$@"; fi
cmake --build "$build" --parallel "$(nproc 2>/dev/null || sysctl -n hw.ncpu)"
