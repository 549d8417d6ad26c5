/* The SIGALRM timer of the signal test programs: one shot, re-armed by the
 * handler at the end of each run, so that a handler that takes longer than
 * the interval (a slow, instrumented build) still leaves the main code time
 * to run. */
#pragma once

#include <signal.h>
#include <string.h>
#include <sys/time.h>

static inline void arm(long usec) {
  struct itimerval it = {{0, 0}, {0, usec}};
  setitimer(ITIMER_REAL, &it, NULL);
}

/* Installs handler for SIGALRM (system calls restarted) and arms the timer. */
static inline void start_timer(void (*handler)(int, siginfo_t*, void*), long usec) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(SIGALRM, &sa, NULL);
  arm(usec);
}
