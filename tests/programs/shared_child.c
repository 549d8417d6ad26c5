/* Starts a program from a child that shares this process's memory and
 * waits for it; prints what the child's call returned when it failed.
 *   qeltest_shared_child vfork  PROG [ARGS...]  vfork, execve, empty environment
 *   qeltest_shared_child clone  PROG [ARGS...]  clone(CLONE_VM|CLONE_VFORK), execve, empty environment
 *   qeltest_shared_child vfork-execv PROG [ARGS...]  vfork, execv with the process environment
 *   qeltest_shared_child system COMMAND         vfork, LD_PRELOAD unset, system(COMMAND)
 *   qeltest_shared_child popen  COMMAND         vfork, LD_PRELOAD unset, popen(COMMAND) and its output
 *   qeltest_shared_child vfork-env N SIZE PROG [ARGS...]
 *       vfork, execve with an environment of N filler entries and, when SIZE
 *       is not 0, an LD_PRELOAD entry SIZE bytes long (blanks before libm)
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

/* The environment of vfork-env: n filler entries, then the LD_PRELOAD entry
 * of size bytes when size is not 0. Made before the vfork, on the heap. */
static char** make_env(long n, long size) {
  static const char kLib[] = "/lib/x86_64-linux-gnu/libm.so.6";
  static const char kName[] = "LD_PRELOAD=";
  if (n < 0 || size < 0 || (size != 0 && size < (long)(sizeof kName + sizeof kLib))) return NULL;
  char** env = calloc((size_t)n + 2, sizeof *env);
  if (env == NULL) return NULL;
  for (long i = 0; i < n; ++i) {
    env[i] = malloc(32);
    if (env[i] == NULL) return NULL;
    snprintf(env[i], 32, "QEL_FILL_%ld=1", i);
  }
  if (size != 0) {
    /* The loader skips the blanks: only libm is preloaded. */
    char* e = malloc((size_t)size + 1);
    if (e == NULL) return NULL;
    size_t blanks = (size_t)size - (sizeof kName - 1) - (sizeof kLib - 1);
    memcpy(e, kName, sizeof kName - 1);
    memset(e + sizeof kName - 1, ' ', blanks);
    memcpy(e + sizeof kName - 1 + blanks, kLib, sizeof kLib);
    env[n] = e;
  }
  return env;
}

static int clone_main(void* arg) {
  (void)arg;
  execve(g_argv[0], g_argv, g_empty_env);
  _exit(100 + errno);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s vfork|clone|vfork-execv|system|popen|vfork-env N SIZE PROG [ARGS...]\n", argv[0]);
    return 2;
  }
  const char* mode = argv[1];
  g_argv = argv + 2;
  char** env = g_empty_env;
  if (strcmp(mode, "vfork-env") == 0) {
    if (argc < 5) return 2;
    env = make_env(atol(argv[2]), atol(argv[3]));
    if (env == NULL) return 2;
    g_argv = argv + 4;
  }
  pid_t pid;
  if (strcmp(mode, "clone") == 0) {
    size_t size = 256 * 1024;
    char* stack = malloc(size);
    if (stack == NULL) return 2;
    pid = clone(clone_main, stack + size, CLONE_VM | CLONE_VFORK | SIGCHLD, NULL);
  } else {
    pid = vfork();
    if (pid == 0) {
      if (strcmp(mode, "vfork") == 0 || strcmp(mode, "vfork-env") == 0) {
        execve(g_argv[0], g_argv, env);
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
