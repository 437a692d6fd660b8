// Stands in for the macOS header of kqueue(2) in the syntax check (see
// ../../check.sh): the names the sources use, as the manual page documents
// them. A syntax check needs the names and types, not the values.
#pragma once

#include <stdint.h>
#include <time.h>

struct kevent {
  uintptr_t ident;
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;
  void* udata;
};

#define EV_SET(kev, a, b, c, d, e, f) \
  do {                                \
    struct kevent* ev_ = (kev);       \
    ev_->ident = (a);                 \
    ev_->filter = (b);                \
    ev_->flags = (c);                 \
    ev_->fflags = (d);                \
    ev_->data = (e);                  \
    ev_->udata = (f);                 \
  } while (0)

#define EVFILT_VNODE (-4)
#define EV_ADD 0x0001
#define EV_CLEAR 0x0020
#define NOTE_DELETE 0x00000001
#define NOTE_WRITE 0x00000002
#define NOTE_ATTRIB 0x00000008
#define NOTE_LINK 0x00000010
#define NOTE_RENAME 0x00000020
#define NOTE_REVOKE 0x00000040

extern "C" int kqueue(void);
extern "C" int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
                      int nevents, const struct timespec* timeout);
