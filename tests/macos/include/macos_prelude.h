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

// rename(2): renamex_np and its flags that refuse an existing destination
// and that swap two names. A syntax check needs the flags to exist, not
// their values.
extern "C" int renamex_np(const char* from, const char* to, unsigned int flags);
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004

// posix_spawnattr_setflags(3): close every descriptor that no file action
// names.
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

// setsockopt(2) / getsockopt(2): a socket option that turns SIGPIPE off for
// that socket.
#define SO_NOSIGPIPE 0x1022

// open(2): a descriptor opened only to be told of the file's changes.
#define O_EVTONLY 0x00008000

// arc4random(3). The host may declare it as well; a redeclaration with
// the same type is allowed.
extern "C" void arc4random_buf(void* buf, size_t nbytes);

// Linux-only names: each is renamed to one that nothing declares, so a use
// fails to compile, while members of the same name (a list's splice) stay
// consistent. The constants are macros over enumerators in the host's
// headers, so they are renamed too rather than only left undefined.
#undef SOCK_CLOEXEC
#undef MSG_NOSIGNAL
#undef SPLICE_F_NONBLOCK
#undef RENAME_NOREPLACE
#undef RENAME_EXCHANGE
#define SOCK_CLOEXEC macos_has_no_SOCK_CLOEXEC
#define MSG_NOSIGNAL macos_has_no_MSG_NOSIGNAL
#define SPLICE_F_NONBLOCK macos_has_no_SPLICE_F_NONBLOCK
#define RENAME_NOREPLACE macos_has_no_RENAME_NOREPLACE
#define RENAME_EXCHANGE macos_has_no_RENAME_EXCHANGE
#define sigtimedwait macos_has_no_sigtimedwait
#define pipe2 macos_has_no_pipe2
#define accept4 macos_has_no_accept4
#define splice macos_has_no_splice
#define renameat2 macos_has_no_renameat2
#define getrandom macos_has_no_getrandom
#define inotify_init1 macos_has_no_inotify_init1
#define inotify_add_watch macos_has_no_inotify_add_watch
#define posix_spawn_file_actions_addclosefrom_np macos_has_no_posix_spawn_file_actions_addclosefrom_np
