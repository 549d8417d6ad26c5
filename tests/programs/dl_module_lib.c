/* A module for dl_doors: one function that opens through the name it
 * imports, one that looks open up as the next definition after itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>

int plain_open(const char* path) { return open(path, O_RDONLY); }

int next_open(const char* path) {
  int (*f)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  return f != 0 ? f(path, O_RDONLY) : -2;
}
