// Read before every source in the macOS syntax check (see ../check.sh). The
// host's C library stands in for the macOS one; this file adds what macOS
// has and the host lacks, exactly the names the sources use, as the macOS
// manual pages document them, and takes away what only Linux has.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

// rename(2): renamex_np and its flag that refuses an existing destination.
// A syntax check needs the flag to exist, not its value.
extern "C" int renamex_np(const char* from, const char* to, unsigned int flags);
#define RENAME_EXCL 0x00000004

// posix_spawnattr_setflags(3): close every descriptor that no file action
// names.
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

// setsockopt(2) / getsockopt(2): a socket option that turns SIGPIPE off for
// that socket.
#define SO_NOSIGPIPE 0x1022

// arc4random(3). The host may declare it as well; a redeclaration with
// the same type is allowed.
extern "C" void arc4random_buf(void* buf, size_t nbytes);

// Linux-only: any use in a source compiled for macOS is an error here.
#undef SOCK_CLOEXEC
#undef MSG_NOSIGNAL
#undef SPLICE_F_NONBLOCK
#undef RENAME_NOREPLACE
#pragma GCC poison SOCK_CLOEXEC MSG_NOSIGNAL SPLICE_F_NONBLOCK RENAME_NOREPLACE
#pragma GCC poison sigtimedwait pipe2 accept4 splice renameat2 getrandom
#pragma GCC poison posix_spawn_file_actions_addclosefrom_np
