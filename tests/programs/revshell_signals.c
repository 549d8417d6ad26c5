/* Descriptor calls from a signal handler that lands inside the library's
 * own work on descriptors: the handler duplicates a connected socket onto
 * descriptor 1 and closes a scratch duplicate, while the main code keeps
 * putting the socket and /dev/null in turn on descriptor 0 (each a
 * registration the library judges under its locks). Afterwards 0 holds
 * /dev/null and 1 the socket the handler put there, so running a shell must
 * still be refused: a registration made by the handler is not lost.
 * Prints "handler runs: some|none" and the exec's error, and exits 0; a hang
 * is the fault.
 * Usage: qeltest_revshell_signals ADDR PORT [ROUNDS]. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "signal_timer.h"

static volatile sig_atomic_t g_runs;
static volatile sig_atomic_t g_stop;

static int g_sock = -1;

static void on_alarm(int sig, siginfo_t* info, void* uc) {
  (void)sig;
  (void)info;
  (void)uc;
  int saved = errno;
  dup2(g_sock, 1);
  if (dup2(g_sock, 40) == 40) close(40);
  g_runs++;
  if (!g_stop) arm(20);
  errno = saved;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int rounds = argc > 3 ? atoi(argv[3]) : 20000;
  /* Reports go to copies of the streams: 1 becomes the socket. */
  int out = dup(1);
  FILE* report = fdopen(out, "w");
  g_sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons((unsigned short)atoi(argv[2]));
  inet_pton(AF_INET, argv[1], &sin.sin_addr);
  if (g_sock < 0 || connect(g_sock, (struct sockaddr*)&sin, sizeof sin) != 0) {
    fprintf(report, "connect: %s\n", strerror(errno));
    return 1;
  }
  int null = open("/dev/null", O_RDWR);
  start_timer(on_alarm, 20);
  for (int i = 0; i < rounds; ++i) {
    dup2(g_sock, 0);
    dup2(null, 0);
  }
  g_stop = 1;
  arm(0);
  fprintf(report, "handler runs: %s\n", g_runs > 0 ? "some" : "none");
  fflush(report);
  char* args[] = {"sh", "-c", "echo shell ran", NULL};
  execv("/bin/sh", args);
  fprintf(report, "exec: %s\n", strerror(errno));
  return 0;
}
