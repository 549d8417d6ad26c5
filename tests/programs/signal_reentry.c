/* A program whose signal handler opens and stats a file (open, stat and
 * close are async-signal-safe) while its main code opens and stats files
 * too, with a timer firing often enough to land inside the library's own
 * work on those calls. Prints whether the handler ran and, with BLOCKED,
 * how an open of BLOCKED went afterwards (the library judges again once the
 * handlers are done), and exits 0; a hang is the fault.
 * Usage: qeltest_signal_reentry [PATH [ROUNDS [BLOCKED]]]. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "signal_timer.h"

static volatile sig_atomic_t g_runs;
static volatile sig_atomic_t g_stop;

static const char* g_path;

static void on_alarm(int sig, siginfo_t* info, void* uc) {
  (void)sig;
  (void)info;
  (void)uc;
  int saved = errno;
  int fd = open(g_path, O_RDONLY);
  if (fd >= 0) close(fd);
  struct stat st;
  stat(g_path, &st);
  g_runs++;
  if (!g_stop) arm(20);
  errno = saved;
}

int main(int argc, char** argv) {
  g_path = argc > 1 ? argv[1] : "/etc/hostname";
  int rounds = argc > 2 ? atoi(argv[2]) : 20000;
  start_timer(on_alarm, 20);
  char name[64];
  for (int i = 0; i < rounds; ++i) {
    snprintf(name, sizeof name, "/tmp/qel-sig-%d-%d", (int)getpid(), i % 64);
    int fd = open(name, O_RDONLY);  /* missing or not: each one is judged */
    if (fd >= 0) close(fd);
    struct stat st;
    stat(name, &st);
  }
  g_stop = 1;
  arm(0);
  printf("handler runs: %s\n", g_runs > 0 ? "some" : "none");
  if (argc > 3) {
    int fd = open(argv[3], O_RDONLY);
    printf("blocked open: %s\n", fd >= 0 ? "succeeded" : strerror(errno));
    if (fd >= 0) close(fd);
  }
  return 0;
}
