#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher from the built
# bundle. Without arguments it serves the editor page and prints its URL
# (--serve-only, so it works without a display); any arguments are passed to
# the launcher instead, e.g. `scripts/run.sh -serve-only=false` for the window.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
# Without the tests: their framework is installed only by the test set-up.
"$here/scripts/build.sh" -DTOLMAR_TESTS=OFF
launcher="${TOLMAR_BUILD_DIR:-$here/build}/TOLMAR.app/Contents/MacOS/tolmar-launcher"
if (($#)); then exec "$launcher" "$@"; else exec "$launcher" --serve-only; fi
