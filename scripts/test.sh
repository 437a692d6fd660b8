#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh" --test
"$here/scripts/build.sh"
cd "${TOLMAR_BUILD_DIR:-$here/build}"
ctest --output-on-failure --parallel "$(nproc 2>/dev/null || sysctl -n hw.ncpu)"
