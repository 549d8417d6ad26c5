#define _GNU_SOURCE
/* A library whose constructor opens and closes files before qellib's own
 * constructor has run, the way other preloaded libraries may. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void early_open(void) {
  char buf[64] = {0};
  int fd = open("/proc/self/comm", O_RDONLY);
  int fd64 = open64("/proc/self/comm", O_RDONLY);
  int fdat = openat(AT_FDCWD, "/proc/self/comm", O_RDONLY);
  ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
  int missing = openat(AT_FDCWD, "/nonexistent-early", O_RDONLY);
  int missing_errno = errno;
  int closed = close(fd) == 0 && close(fd64) == 0 && close(fdat) == 0;
  char line[160];
  int len = snprintf(line, sizeof line, "early: open=%d open64=%d openat=%d read=%zd missing=%d/%s closed=%d\n",
                     fd >= 0, fd64 >= 0, fdat >= 0, n, missing, strerror(missing_errno), closed);
  write(1, line, (size_t)len);
}
