// Stands in for the macOS header of the same name, for the syntax check only
// (see ../../check.sh): the one function the launcher uses from it, as its
// manual page documents it.
#pragma once

#include <stdint.h>

extern "C" {
// Copies the path of the main executable into buf; 0 on success, -1 and the
// size needed in *bufsize when buf is too small.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
}
