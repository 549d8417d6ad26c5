/* Asks to set the system clock to the time it already shows, through each
 * clock call: settimeofday, clock_settime, stime by the C library's old
 * versioned symbol, and settimeofday with only a time zone. It must run
 * without CAP_SYS_TIME so that every call fails: it checks that first and
 * touches nothing when the capability is there (exit 3).
 * Prints the time asked for and each call's result. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/capability.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

__asm__(".symver stime,stime@GLIBC_2.2.5");
int stime(const time_t* t);

static const char* result(int rc) { return rc == 0 ? "ok" : strerrorname_np(errno); }

int main(void) {
  struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct d[2];
  if (syscall(SYS_capget, &h, d) != 0 || (d[0].effective & (1u << CAP_SYS_TIME)) ||
      (d[0].permitted & (1u << CAP_SYS_TIME))) {
    puts("CAP_SYS_TIME is held: the clock is not touched");
    return 3;
  }
  time_t now = time(NULL);
  printf("time %lld\n", (long long)now);
  struct timeval tv = {now, 0};
  printf("settimeofday %s\n", result(settimeofday(&tv, NULL)));
  struct timespec ts = {now, 0};
  printf("clock_settime %s\n", result(clock_settime(CLOCK_REALTIME, &ts)));
  printf("stime %s\n", result(stime(&now)));
  struct timezone tz = {0, 0};
  printf("zone only %s\n", result(settimeofday(NULL, &tz)));
  return 0;
}
