#!/usr/bin/env bash
# Runs every fuzz target for a short, fixed time on its seed corpus.
#   fuzz/smoke.sh <fuzz build dir> [seconds per target] [targets at once]
# New inputs go to a throw-away folder, never into the checked-in corpus.
# Any crash, leak, sanitizer report or time-out fails the run; the failing
# target's log and the input that triggered it are printed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: fuzz/smoke.sh <fuzz build dir> [seconds] [jobs]}"
seconds="${2:-25}"
jobs="${3:-$(nproc 2>/dev/null || echo 2)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tolmar-fuzz-smoke-XXXXXX")"
trap 'rm -rf "$work"' EXIT

dict_of() {
  case "$1" in
    http_front|plugin_reply) echo "$here/dict/http.dict" ;;
    *) echo "$here/dict/json.dict" ;;
  esac
}

run_one() {
  local name="$1" bin="$build/fuzz/${1}_fuzz"
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -dict="$(dict_of "$name")" -artifact_prefix="$work/$name/artifacts/" \
      "$work/$name/corpus" "$here/corpus/$name" >"$work/$name/log" 2>&1; then
    local runs cov
    runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$name/log" | grep -o '[0-9]*$' || true)"
    cov="$(grep -o 'DONE *cov: [0-9]*' "$work/$name/log" | grep -o '[0-9]*$' || true)"
    echo "fuzz $name: ok, ${runs:-?} runs in ${seconds} s, coverage ${cov:-?} edges"
  else
    echo "fuzz $name: FAILED" >&2
    tail -n 60 "$work/$name/log" >&2
    for f in "$work/$name/artifacts"/*; do
      [[ -f "$f" ]] && { echo "input $f (base64):" >&2; base64 "$f" | head -c 4000 >&2; echo >&2; }
    done
    return 1
  fi
}

targets=()
for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done

failed=0
pids=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
