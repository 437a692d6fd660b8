# Optional system facilities, decided by what the compiler and C library
# offer rather than by the system's name. Each one has a portable fallback
# in the code, and macOS has none of them: TOLMAR_PORTABLE turns them all
# off, so a Linux build runs the paths a Mac takes. What both systems have
# is required below, not optional.
include(CheckCXXSymbolExists)
include(CheckCXXSourceCompiles)

option(TOLMAR_PORTABLE "Use only the portable POSIX form of every optional facility" OFF)

# name: the HAVE_ macro; the rest: a symbol and its headers, or SOURCE and a
# program that must compile. A check runs once per build folder.
function(tolmar_feature name)
  if(TOLMAR_PORTABLE)
    set(${name} 0 PARENT_SCOPE)
    return()
  endif()
  set(found TOLMAR_SYSTEM_${name})
  if(ARGV1 STREQUAL "SOURCE")
    check_cxx_source_compiles("${ARGV2}" ${found})
  else()
    check_cxx_symbol_exists(${ARGV1} "${ARGV2}" ${found})
  endif()
  if(${found})
    set(${name} 1 PARENT_SCOPE)
  else()
    set(${name} 0 PARENT_SCOPE)
  endif()
endfunction()

tolmar_feature(HAVE_SIGTIMEDWAIT sigtimedwait "signal.h")
tolmar_feature(HAVE_PIPE2 pipe2 "unistd.h;fcntl.h")
tolmar_feature(HAVE_SOCK_CLOEXEC SOCK_CLOEXEC "sys/socket.h")
tolmar_feature(HAVE_SPLICE SOURCE [[
#include <fcntl.h>
int main() { return static_cast<int>(splice(0, nullptr, 1, nullptr, 1, SPLICE_F_NONBLOCK)); }]])
tolmar_feature(HAVE_RENAMEAT2 SOURCE [[
#include <fcntl.h>
#include <stdio.h>
int main() { return renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE); }]])
tolmar_feature(HAVE_OPENAT2 SOURCE [[
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
int main() {
  open_how how{};
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, 0, ".", &how, sizeof how));
}]])
tolmar_feature(HAVE_GETRANDOM getrandom "sys/random.h")
# Through syscall: glibc 2.36 declares pidfd_open without C linkage.
tolmar_feature(HAVE_PIDFD_OPEN SOURCE [[
#include <sys/syscall.h>
#include <unistd.h>
int main() { return static_cast<int>(syscall(SYS_pidfd_open, 1, 0)); }]])
# Children are started by posix_spawn alone, so it must close every
# descriptor but the standard streams (macOS: a flag; glibc 2.34 and later:
# an action) and change the working folder (macOS 10.15, glibc 2.29). Not
# optional: the portable build starts children the same way.
check_cxx_source_compiles([[
#include <spawn.h>
int main() {
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_addchdir_np(&a, "/");
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  return posix_spawn_file_actions_addclosefrom_np(&a, 3);
#endif
}]] TOLMAR_SPAWN_ACTIONS)
if(NOT TOLMAR_SPAWN_ACTIONS)
  message(FATAL_ERROR "posix_spawn here cannot close the other descriptors or change the working folder")
endif()
# A socket write to a peer that went away fails instead of raising SIGPIPE,
# which macOS may hand to any thread. Both systems have the flag, so there is
# no other way and the portable build writes as a Mac does.
check_cxx_symbol_exists(MSG_NOSIGNAL "sys/socket.h" TOLMAR_SEND_NOSIGNAL)
if(NOT TOLMAR_SEND_NOSIGNAL)
  message(FATAL_ERROR "send here has no MSG_NOSIGNAL")
endif()

# The launcher carries its own copy of the C++ runtime where the toolchain
# has the static archives: loading the shared one and binding its symbols
# is most of what a start costs before main. Not on macOS, whose C++
# runtime is part of the system; nor in the portable build, which links as
# macOS does; nor under the sanitizers, whose run-time expects the shared
# one.
set(TOLMAR_STATIC_CXX_RUNTIME OFF)
if(NOT APPLE AND NOT TOLMAR_PORTABLE AND NOT TOLMAR_SANITIZE AND NOT TOLMAR_FUZZ)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-libstdc++ -static-libgcc)
  check_cxx_source_compiles([[
#include <stdexcept>
#include <string>
#include <thread>
int main(int argc, char**) {
  int n = 0;
  std::thread t([&] {
    try {
      throw std::runtime_error(std::to_string(argc));
    } catch (const std::exception& e) {
      n = static_cast<int>(std::string(e.what()).size());
    }
  });
  t.join();
  return n;
}]] TOLMAR_LINKS_STATIC_CXX_RUNTIME)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  set(TOLMAR_STATIC_CXX_RUNTIME ${TOLMAR_LINKS_STATIC_CXX_RUNTIME})
endif()
# Its relative relocations, thousands with that runtime, packed into a
# bitmap of a few hundred bytes that the loader reads instead of the table.
set(TOLMAR_PACKED_RELOCATIONS OFF)
if(TOLMAR_STATIC_CXX_RUNTIME)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" TOLMAR_LINKS_PACKED_RELOCATIONS)
  set(TOLMAR_PACKED_RELOCATIONS ${TOLMAR_LINKS_PACKED_RELOCATIONS})
endif()

set(TOLMAR_CONFIG_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tolmar_config.h.in ${TOLMAR_CONFIG_DIR}/tolmar_config.h @ONLY)
