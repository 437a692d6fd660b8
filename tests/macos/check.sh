#!/usr/bin/env bash
# Compiles the sources that macOS builds differently (every *_mac.cpp and the
# files with macOS-only branches) for macOS on arm64 and x86_64, syntax only,
# so that a fault on the home platform shows up on a Linux machine too.
# Sources that include Boost.Asio are left out: Asio picks macOS's event
# machinery by itself, and its headers need the real system's.
#
# There is no macOS SDK here: the host's C and C++ library headers stand in
# for the system's, include/macos_prelude.h adds the few macOS names the
# sources use and forbids the Linux-only ones, include/mach-o/dyld.h stands in
# for the one macOS-only header. The configuration header is the one a macOS
# build generates: only the working-directory spawn action is there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
clang="${CLANGXX:-clang++}"
minimum="$(sed -n 's/^set(TOLMAR_MACOS_MINIMUM \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
version="$(sed -n 's/^project(TOLMAR VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[[ -n "$minimum" && -n "$version" ]] || { echo "check.sh: no minimum macOS or version in CMakeLists.txt" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sed -e "s/@PROJECT_VERSION@/$version/" -e 's/@HAVE_ADDCHDIR_FILE_ACTION@/1/' -e 's/@HAVE_[A-Z0-9_]*@/0/' \
  "$root/cmake/tolmar_config.h.in" >"$work/tolmar_config.h"
# The host's C library headers pick their word size and list of missing
# functions by x86 macros; both macOS targets are 64-bit, and the list only
# marks functions as missing.
mkdir -p "$work/bits" "$work/gnu"
: >"$work/gnu/stubs.h"
printf '#define __WORDSIZE 64\n#define __WORDSIZE_TIME64_COMPAT32 1\n#define __SYSCALL_WORDSIZE 64\n' \
  >"$work/bits/wordsize.h"

# The host's own header search list, so that no default of the macOS target
# (an SDK, /usr/local/include) is consulted.
host_includes=()
while IFS= read -r dir; do host_includes+=(-isystem "$dir"); done < <(
  "$clang" -x c++ -std=c++20 -E -v - </dev/null 2>&1 |
    sed -n '/^#include <\.\.\.> search starts here:/,/^End of search list\./p' | sed -n 's/^ \(\/.*\)/\1/p')

sources=()
while IFS= read -r f; do sources+=("$f"); done < <(
  cd "$root" && find launcher plugins common -name '*_mac.cpp' | sort
  printf '%s\n' launcher/platform/platform_posix.cpp launcher/platform/subprocess_posix.cpp launcher/platform/path_watch_posix.cpp \
    launcher/catalog/confined_root.cpp launcher/platform/supervise_posix.cpp launcher/server/listener.cpp \
    plugins/selection/src/http_client.cpp launcher/catalog/registry.cpp launcher/window/desktop_window.cpp \
    launcher/catalog/staging.cpp launcher/catalog/run_log.cpp)

jobs="${TOLMAR_JOBS:-$(nproc 2>/dev/null || echo 2)}"
compile() {
  local arch="$1" src="$2"
  # _GNU_SOURCE: the host's C++ library needs it; the prelude takes the
  # Linux-only names back out. The macOS target makes __nonnull and
  # __nullable keywords, which the host's C library uses as macros.
  if ! "$clang" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wthread-safety -Werror --target="$arch-apple-macos$minimum" \
    -nostdinc -Wno-stdlibcxx-not-found -D_GNU_SOURCE -U__nonnull -U__nullable \
    -isystem "$here/include" -isystem "$work" "${host_includes[@]}" -include macos_prelude.h \
    -I "$root" -I "$root/launcher" -I "$root/plugins/selection/src" -I "$work" \
    "$root/$src" 2>"$work/$arch-${src//\//_}.log"; then
    { cat "$work/$arch-${src//\//_}.log"; echo "macOS $arch: $src does not compile"; } >&2
    return 1
  fi
}

status=0
running=0
for arch in arm64 x86_64; do
  for src in "${sources[@]}"; do
    compile "$arch" "$src" &
    if ((++running >= jobs)); then
      wait -n || status=1
      ((running--))
    fi
  done
done
while ((running > 0)); do
  wait -n || status=1
  ((running--))
done
((status == 0)) && echo "macOS syntax check: ${#sources[@]} sources, arm64 and x86_64, no errors"
exit "$status"
