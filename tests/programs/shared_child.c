/* Starts a program from a child that shares this process's memory and
 * waits for it; prints what the child's call returned when it failed.
 *   qeltest_shared_child vfork  PROG [ARGS...]  vfork, execve, empty environment
 *   qeltest_shared_child clone  PROG [ARGS...]  clone(CLONE_VM|CLONE_VFORK), execve, empty environment
 *   qeltest_shared_child vfork-execv PROG [ARGS...]  vfork, execv with the process environment
 *   qeltest_shared_child system COMMAND         vfork, LD_PRELOAD unset, system(COMMAND)
 *   qeltest_shared_child popen  COMMAND         vfork, LD_PRELOAD unset, popen(COMMAND) and its output
 * Exits with the child's status (the child exits 100 + errno when its call
 * failed). */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char** g_argv;
static char* g_empty_env[] = {NULL};

static int clone_main(void* arg) {
  (void)arg;
  execve(g_argv[0], g_argv, g_empty_env);
  _exit(100 + errno);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s vfork|clone|vfork-execv|system|popen PROG [ARGS...]\n", argv[0]);
    return 2;
  }
  const char* mode = argv[1];
  g_argv = argv + 2;
  pid_t pid;
  if (strcmp(mode, "clone") == 0) {
    size_t size = 256 * 1024;
    char* stack = malloc(size);
    if (stack == NULL) return 2;
    pid = clone(clone_main, stack + size, CLONE_VM | CLONE_VFORK | SIGCHLD, NULL);
  } else {
    pid = vfork();
    if (pid == 0) {
      if (strcmp(mode, "vfork") == 0) {
        execve(g_argv[0], g_argv, g_empty_env);
      } else if (strcmp(mode, "vfork-execv") == 0) {
        execv(g_argv[0], g_argv);
      } else if (strcmp(mode, "system") == 0) {
        unsetenv("LD_PRELOAD");
        int rc = system(g_argv[0]);
        if (rc == -1) _exit(100 + errno);
        _exit(WIFEXITED(rc) ? WEXITSTATUS(rc) : 99);
      } else if (strcmp(mode, "popen") == 0) {
        unsetenv("LD_PRELOAD");
        FILE* f = popen(g_argv[0], "r");
        if (f == NULL) _exit(100 + errno);
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) write(1, buf, n);
        _exit(pclose(f) == 0 ? 0 : 98);
      }
      _exit(100 + errno);
    }
  }
  if (pid < 0) {
    perror("start");
    return 2;
  }
  int status;
  if (waitpid(pid, &status, 0) < 0) return 2;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code >= 100 && code < 100 + 134) printf("child call: %s\n", strerror(code - 100));
  return code;
}
