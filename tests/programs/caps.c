/* What a process's capability sets hold, and whether it can raise two
 * capabilities again: prints the five Cap* lines of /proc/self/status, then
 * the result of a capset that adds CAP_NET_RAW and CAP_SYS_TIME to its
 * effective, permitted and inheritable sets and of raising CAP_NET_RAW into
 * the ambient set. With "exec PROGRAM ARGS..." it then runs PROGRAM.
 * Leading arguments -N first drop capability N from the bounding set, as a
 * launcher that took it away before the program started.
 * Talks to the kernel directly, so that a static build needs no library. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char* result(long rc) { return rc == 0 ? "ok" : strerrorname_np(errno); }

int main(int argc, char** argv) {
  while (argc > 1 && argv[1][0] == '-') {
    if (prctl(PR_CAPBSET_DROP, atoi(argv[1] + 1), 0, 0, 0) != 0) printf("drop %s: %s\n", argv[1], result(-1));
    ++argv;
    --argc;
  }
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  while (f != NULL && fgets(line, sizeof line, f) != NULL)
    if (strncmp(line, "Cap", 3) == 0) fputs(line, stdout);
  if (f != NULL) fclose(f);
  struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct d[2];
  memset(d, 0, sizeof d);
  long rc = syscall(SYS_capget, &h, d);
  if (rc == 0) {
    unsigned bits = (1u << CAP_NET_RAW) | (1u << CAP_SYS_TIME);
    d[0].effective |= bits;
    d[0].permitted |= bits;
    d[0].inheritable |= bits;
    rc = syscall(SYS_capset, &h, d);
  }
  printf("capset: %s\n", result(rc));
  printf("ambient: %s\n", result(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0)));
  fflush(stdout);
  if (argc > 2 && strcmp(argv[1], "exec") == 0) {
    execv(argv[2], argv + 2);
    printf("exec: %s\n", strerrorname_np(errno));
    return 1;
  }
  return 0;
}
