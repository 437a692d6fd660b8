#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the whole suite as built (build/ or $TOLMAR_BUILD_DIR);
#   then, on Linux:
#   2. the whole suite again in the portable build (<build>-portable), where
#      every optional system facility takes its portable POSIX form as on
#      macOS, and a check that its programs import no Linux-only function;
#   3. on x86_64 Linux, where setup.sh installs its toolchain: the whole
#      project, tests included, cross-built for macOS on arm64 and x86_64 with
#      warnings as errors, and its programs and bundle checked (<build>-macos,
#      tests/macos/cross_build.sh; nothing is run);
#   4. the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#      (<build>-asan; the tests against real peers in tests/node excepted);
#   5. the tests of the concurrent code (host state and selection requests,
#      command runner, web server) under ThreadSanitizer (<build>-tsan);
#   6. the launcher built once with Clang, whose lock checks
#      (-Werror=thread-safety) fail the build (<build>-clang);
#   7. every fuzz target for a short, fixed time on its seed corpus
#      (<build>-fuzz, Clang; $TOLMAR_FUZZ_SECONDS each, 25 by default).
# Any failing test and any sanitizer report fails the command.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc 2>/dev/null || sysctl -n hw.ncpu)"
build="${TOLMAR_BUILD_DIR:-$here/build}"

"$here/scripts/setup.sh" --test
"$here/scripts/build.sh" -DTOLMAR_TESTS=ON
ctest --test-dir "$build" --output-on-failure --parallel "$jobs"

# Every report ends the process that made it with a failing status. Programs
# that the tests start (the launcher, the sample plugin) are built the same
# way and fail the same way.
export ASAN_OPTIONS="halt_on_error=1:exitcode=86:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:exitcode=87:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:exitcode=88:second_deadlock_stack=1"

# Sanitizer builds: optimised a little for speed, line tables for the
# reports, no benchmarks; assertions off as in the shipped build, so the
# sanitizers check the code that ships (Boost 1.81's HTTP parser holds an
# assertion that a request split at an unlucky byte trips; the code behind
# it is sound). Settings are applied on every run, also to an existing build.
configure() {
  local dir="$1"
  shift
  cmake -S "$here" -B "$dir" -DTOLMAR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    "$@" >/dev/null
}

if [[ "$(uname -s)" != "Darwin" ]]; then
  # Built like the normal build, only the facilities differ.
  cmake -S "$here" -B "$build-portable" -DTOLMAR_PORTABLE=ON >/dev/null
  cmake --build "$build-portable" --parallel "$jobs"
  ctest --test-dir "$build-portable" --output-on-failure --parallel "$jobs"

  if [[ "$(uname -s)" == "Linux" && "$(uname -m)" == "x86_64" ]]; then
    TOLMAR_JOBS="$jobs" "$here/tests/macos/cross_build.sh" "$build-macos"
  else
    echo "test: macOS cross build skipped: its Zig toolchain is installed only on x86_64 Linux"
  fi

  configure "$build-asan" -DTOLMAR_SANITIZE=address,undefined
  cmake --build "$build-asan" --parallel "$jobs"
  ctest --test-dir "$build-asan" --output-on-failure --parallel "$jobs" --exclude-regex '^node_'

  tsan_tests=(launcher_host_tests launcher_mcp_tests launcher_catalog_tests launcher_server_tests selection_tests host_tests)
  configure "$build-tsan" -DTOLMAR_SANITIZE=thread
  cmake --build "$build-tsan" --parallel "$jobs" --target "${tsan_tests[@]}"
  ctest --test-dir "$build-tsan" --output-on-failure --parallel "$jobs" \
    --tests-regex "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"

  # Only the launcher: its locks are the annotated ones, and the tests
  # already ran above.
  configure "$build-clang" -DTOLMAR_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build "$build-clang" --parallel "$jobs" --target tolmar-launcher

  configure "$build-fuzz" -DTOLMAR_FUZZ=ON -DTOLMAR_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build "$build-fuzz" --parallel "$jobs" --target tolmar_fuzzers
  "$here/fuzz/smoke.sh" "$build-fuzz" "${TOLMAR_FUZZ_SECONDS:-25}" "$jobs"
fi
