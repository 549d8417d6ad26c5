// A module for the slot-rewriting tests: it calls open and open64 through
// its own slots, built with immediate binding, lazy binding and without a
// PLT.
#define _GNU_SOURCE
#include <fcntl.h>

int slots_open(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }
int slots_open64(const char* path) { return open64(path, O_RDONLY | O_CLOEXEC); }
