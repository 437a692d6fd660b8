#!/usr/bin/env bash
# The portable build's programs must import none of the functions that only
# Linux (or glibc) has: a call left behind one of them would not link on
# macOS. (Boost.Asio's Linux event machinery, epoll and the like, is allowed:
# Asio picks its macOS counterpart there by itself. So is glibc's spawn action
# that closes every other descriptor: it stands in for macOS's spawn flag,
# which Linux lacks, so that the portable build starts children as macOS
# does.)
#   imports.sh PROGRAM...
set -euo pipefail
linux_only=(sigtimedwait pipe2 accept4 splice renameat2 getrandom syscall)
status=0
for program in "$@"; do
  imported="$(nm -D --undefined-only "$program" | awk '{print $NF}' | sed 's/@.*//' | sort -u)"
  [[ -n "$imported" ]] || { echo "$program: no imports read" >&2; status=1; continue; }
  for name in "${linux_only[@]}"; do
    if grep -qx "$name" <<<"$imported"; then
      echo "$program imports $name" >&2
      status=1
    fi
  done
done
((status == 0)) && echo "no Linux-only imports in: $*"
exit "$status"
