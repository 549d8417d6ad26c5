/* Bursts of refused calls from many processes at once: PROCS children, each
 * opening PATH (a blocked file) EVENTS times, all started before any of them
 * begins. Prints the number of refused opens and exits 0 when every open was
 * refused. Usage: qeltest_event_burst PROCS EVENTS PATH */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PROCS EVENTS PATH\n", argv[0]);
    return 2;
  }
  int procs = atoi(argv[1]);
  int events = atoi(argv[2]);
  const char* path = argv[3];
  int go[2];
  if (pipe(go) != 0) return 2;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 2;
    }
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1); /* everyone starts together when the pipe closes */
      int refused = 0;
      for (int i = 0; i < events; ++i) {
        int fd = open(path, O_RDONLY);
        if (fd >= 0)
          close(fd);
        else if (errno == EPERM)
          ++refused;
      }
      _exit(refused == events ? 0 : 1);
    }
  }
  close(go[0]);
  close(go[1]);
  int bad = 0;
  for (int p = 0; p < procs; ++p) {
    int status;
    if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
  }
  printf("refused opens: %d\n", bad == 0 ? procs * events : -1);
  return bad == 0 ? 0 : 1;
}
