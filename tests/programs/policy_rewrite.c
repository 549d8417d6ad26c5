/* Policy files rewritten under a busy workload. A writer process rewrites
 * the runtime policy, the mode record and the container information with
 * the same content, again and again, in place (truncate and write) or by
 * rename, through raw system calls as an agent outside the library would.
 * Meanwhile 64 threads keep opening the blocked file for reading and the
 * read-only file for writing, and start children that try the blocked file
 * too (every start reads the policies afresh). Any open that succeeds is a
 * wrong verdict.
 * Usage: qeltest_policy_rewrite inplace|rename SECONDS BLOCKED READONLY FILE_OPS
 * Prints "wrong=N failed=N children=N checks=N writer=STATUS (in children N)". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define THREADS 64

extern char** environ;

static const char* g_blocked;
static const char* g_readonly;
static const char* g_file_ops;
static double g_end;
static atomic_long g_wrong, g_wrong_child, g_failed, g_children, g_checks;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The whole file through raw calls; NULL when it cannot be read. */
static char* slurp(const char* path, size_t* size) {
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  char* buf = malloc(1 << 20);
  size_t got = 0;
  long n;
  while (buf != NULL && (n = syscall(SYS_read, fd, buf + got, (1 << 20) - got)) > 0) got += (size_t)n;
  syscall(SYS_close, fd);
  *size = got;
  return buf;
}

static void write_raw(const char* path, const char* data, size_t size, int flags) {
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, data, size);
  syscall(SYS_close, fd);
}

static void writer(int by_rename, double end) {
  const char* paths[] = {"/.orvane/rtpol/files.json", "/.orvane/mode/mode.dat", "/.orvane/cont/cont.info"};
  char* data[3];
  size_t size[3];
  for (int i = 0; i < 3; ++i) {
    data[i] = slurp(paths[i], &size[i]);
    if (data[i] == NULL) _exit(3);
  }
  while (now() < end) {
    for (int i = 0; i < 3; ++i) {
      if (by_rename) {
        char tmp[256];
        snprintf(tmp, sizeof tmp, "%s.new", paths[i]);
        write_raw(tmp, data[i], size[i], O_CREAT | O_TRUNC);
        syscall(SYS_rename, tmp, paths[i]);
      } else {
        write_raw(paths[i], data[i], size[i], O_CREAT | O_TRUNC);
      }
    }
  }
  _exit(0);
}

/* One child that tries to read the blocked file: status 1 is its refusal. */
static void child_try(void) {
  pid_t pid;
  char* argv[] = {(char*)g_file_ops, "open_r", (char*)g_blocked, NULL};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, g_file_ops, &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  atomic_fetch_add(&g_children, 1);
  if (rc != 0) {
    atomic_fetch_add(&g_failed, 1);
    return;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    atomic_fetch_add(&g_wrong_child, 1);
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)
    atomic_fetch_add(&g_failed, 1);
}

static void* worker(void* arg) {
  long id = (long)arg;
  for (long i = 0; now() < g_end; ++i) {
    int fd = open(g_blocked, O_RDONLY);
    if (fd >= 0) {
      atomic_fetch_add(&g_wrong, 1);
      close(fd);
    }
    fd = open(g_readonly, O_WRONLY | O_APPEND);
    if (fd >= 0) {
      atomic_fetch_add(&g_wrong, 1);
      close(fd);
    }
    atomic_fetch_add(&g_checks, 2);
    if ((i + id) % 16 == 0) child_try();
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s inplace|rename SECONDS BLOCKED READONLY FILE_OPS\n", argv[0]);
    return 2;
  }
  int by_rename = strcmp(argv[1], "rename") == 0;
  double seconds = atof(argv[2]);
  g_blocked = argv[3];
  g_readonly = argv[4];
  g_file_ops = argv[5];
  g_end = now() + seconds;
  pid_t w = fork();
  if (w == 0) writer(by_rename, g_end);
  pthread_t t[THREADS];
  for (long i = 0; i < THREADS; ++i) pthread_create(&t[i], NULL, worker, (void*)i);
  for (int i = 0; i < THREADS; ++i) pthread_join(t[i], NULL);
  int status = 0;
  waitpid(w, &status, 0);
  printf("wrong=%ld failed=%ld children=%ld checks=%ld writer=%d (in children %ld)\n",
         atomic_load(&g_wrong) + atomic_load(&g_wrong_child),
         atomic_load(&g_failed), atomic_load(&g_children), atomic_load(&g_checks),
         WIFEXITED(status) ? WEXITSTATUS(status) : -1, atomic_load(&g_wrong_child));
  return 0;
}
