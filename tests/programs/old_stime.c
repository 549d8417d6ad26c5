#define _GNU_SOURCE
/* A program built the old way: it calls stime through the C library's old
 * versioned symbol. The time given is invalid, so the clock is never changed;
 * the call must still reach a real stime and fail with EINVAL. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

__asm__(".symver stime,stime@GLIBC_2.2.5");
int stime(const time_t* t);

int main(void) {
  time_t bad = -1;
  int rc = stime(&bad);
  printf("stime=%d errno=%s\n", rc, rc == 0 ? "0" : strerrorname_np(errno));
  return 0;
}
