// Stands in for the macOS header in the syntax check: sysctl(3) and the
// process table's entry, with only the member the sources read (the start
// time of the process, as sysctl(3) and the kinfo_proc manual describe it).
// The values of the names do not matter to a syntax check.
#pragma once

#include <stddef.h>
#include <sys/time.h>

#define CTL_KERN 1
#define KERN_PROC 14
#define KERN_PROC_PID 1

struct extern_proc {
  struct timeval p_starttime;
};

struct kinfo_proc {
  struct extern_proc kp_proc;
};

extern "C" int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
