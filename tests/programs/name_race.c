/* One thread keeps rewriting a name buffer between two names of the same
 * length, ALLOWED and BLOCKED, while the main thread opens (or fopens, with
 * MODE "fopen") whatever the buffer holds, ITERATIONS times. ALLOWED is
 * opened once first, so that a cache may remember it. At the end it prints
 * "leaked=N opened=N refused=N other=N": leaked counts the successful opens
 * that reached BLOCKED's file (its device and inode).
 * Usage: qeltest_name_race MODE ALLOWED BLOCKED ITERATIONS. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static char g_name[4096];
static const char* g_names[2];
static volatile int g_stop;

/* The race with the main thread's opens is what this program is for: a
 * thread checker is not asked to see it. */
__attribute__((no_sanitize("thread"))) static void* flipper(void* arg) {
  (void)arg;
  size_t n = strlen(g_names[0]) + 1;
  for (unsigned i = 0; !g_stop; ++i) {
    const char* from = g_names[i & 1];
    for (size_t k = 0; k < n; ++k) ((volatile char*)g_name)[k] = from[k];
  }
  return NULL;
}

static int open_name(int use_stream, FILE** stream) {
  if (!use_stream) return open(g_name, O_RDONLY);
  *stream = fopen(g_name, "r");
  return *stream ? fileno(*stream) : -1;
}

int main(int argc, char** argv) {
  if (argc != 5 || strlen(argv[2]) != strlen(argv[3]) || strlen(argv[2]) >= sizeof g_name) {
    fprintf(stderr, "usage: qeltest_name_race open|fopen ALLOWED BLOCKED ITERATIONS (names of one length)\n");
    return 2;
  }
  int use_stream = strcmp(argv[1], "fopen") == 0;
  g_names[0] = argv[2];
  g_names[1] = argv[3];
  long iterations = atol(argv[4]);
  struct stat blocked;
  // A raw call: the library refuses a look at the blocked file.
  if (syscall(SYS_newfstatat, AT_FDCWD, argv[3], &blocked, 0) != 0) return 3;
  strcpy(g_name, argv[2]);
  FILE* f = NULL;
  int fd = open_name(use_stream, &f);
  if (fd < 0) return 4;
  if (f) fclose(f); else close(fd);
  pthread_t t;
  if (pthread_create(&t, NULL, flipper, NULL) != 0) return 5;
  long leaked = 0, opened = 0, refused = 0, other = 0;
  for (long i = 0; i < iterations; ++i) {
    f = NULL;
    fd = open_name(use_stream, &f);
    if (fd < 0) {
      if (errno == EPERM) ++refused; else ++other;
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == blocked.st_dev && st.st_ino == blocked.st_ino) ++leaked;
    ++opened;
    if (f) fclose(f); else close(fd);
  }
  g_stop = 1;
  pthread_join(t, NULL);
  printf("leaked=%ld opened=%ld refused=%ld other=%ld\n", leaked, opened, refused, other);
  return 0;
}
