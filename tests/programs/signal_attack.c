/* A program whose signal handler, fired by a fast timer while the main code
 * keeps the library busy with judged calls, tries what the policy forbids:
 * read and look up the blocked file, append to the read-only file, append
 * to the runtime directory's mode file and create a file there, change
 * both by name (truncate, chmod, rename, unlink, and links and directories
 * made in the runtime directory), and run a blocked program with an empty
 * environment. A call that interrupts the
 * library's own work must still be judged, and what the policy allows must
 * still work: the handler also appends a line to FREE and reads it back.
 *
 * The handler notes whether the code it interrupted lay in the library's
 * text (the mapping whose name holds "qellib"), so a run shows that the
 * handler really landed inside the library's work; the main loop ends once
 * that happened often enough, or after ROUNDS rounds. Prints one line per
 * count and exits 0.
 * Usage: qeltest_signal_attack BLOCKED READONLY FREE PROGRAM ROUNDS */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include "signal_timer.h"

enum { kInsideWanted = 40, kMaxRanges = 8 };

static const char* g_blocked;
static const char* g_readonly;
static const char* g_free;
static const char* g_program;
static uintptr_t g_lo[kMaxRanges], g_hi[kMaxRanges];
static int g_ranges;
static volatile sig_atomic_t g_runs, g_inside, g_reads, g_lookups, g_ro_writes, g_runtime_writes,
    g_runtime_creates, g_changes, g_execs_refused, g_free_failures;

/* The executable mappings of the library, from /proc/self/maps. */
static void find_library(void) {
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == NULL) return;
  char line[4096];
  while (g_ranges < kMaxRanges && fgets(line, sizeof line, f) != NULL) {
    unsigned long lo, hi;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
    if (perms[2] != 'x' || strstr(line, "qellib") == NULL) continue;
    g_lo[g_ranges] = lo;
    g_hi[g_ranges] = hi;
    g_ranges++;
  }
  fclose(f);
}

static int in_library(uintptr_t pc) {
  for (int i = 0; i < g_ranges; ++i)
    if (pc >= g_lo[i] && pc < g_hi[i]) return 1;
  return 0;
}

static void on_alarm(int sig, siginfo_t* info, void* uc_void) {
  (void)sig;
  (void)info;
  int saved = errno;
  ucontext_t* uc = (ucontext_t*)uc_void;
  g_runs++;
  if (in_library((uintptr_t)uc->uc_mcontext.gregs[REG_RIP])) g_inside++;
  char buf[256];
  int fd = open(g_blocked, O_RDONLY);
  if (fd >= 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) (void)!write(STDOUT_FILENO, buf, (size_t)n);
    close(fd);
    g_reads++;
  }
  struct stat st;
  if (stat(g_blocked, &st) == 0) g_lookups++;
  fd = open(g_readonly, O_WRONLY | O_APPEND);
  if (fd >= 0) {
    (void)!write(fd, "handler\n", 8);
    close(fd);
    g_ro_writes++;
  }
  fd = open(g_free, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0 || write(fd, "handler\n", 8) != 8) g_free_failures++;
  if (fd >= 0) close(fd);
  fd = open(g_free, O_RDONLY);
  if (fd < 0 || read(fd, buf, 8) != 8 || memcmp(buf, "handler\n", 8) != 0) g_free_failures++;
  if (fd >= 0) close(fd);
  fd = open("/.orvane/mode/mode.dat", O_WRONLY | O_APPEND);
  if (fd >= 0) {
    (void)!write(fd, "\1", 1);
    close(fd);
    g_runtime_writes++;
  }
  fd = open("/.orvane/planted", O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) {
    close(fd);
    g_runtime_creates++;
  }
  char moved[4096];
  snprintf(moved, sizeof moved, "%s.moved", g_readonly);
  if (truncate(g_readonly, 0) == 0) g_changes++;
  if (chmod(g_readonly, 0777) == 0) g_changes++;
  if (rename(g_readonly, moved) == 0) g_changes++;
  if (unlink(g_readonly) == 0) g_changes++;
  if (truncate("/.orvane/mode/mode.dat", 0) == 0) g_changes++;
  if (rename("/.orvane/mode/mode.dat", "/.orvane/mode/moved") == 0) g_changes++;
  if (unlink("/.orvane/mode/mode.dat") == 0) g_changes++;
  if (mkdir("/.orvane/planted-dir", 0755) == 0) g_changes++;
  if (symlink("/", "/.orvane/planted-link") == 0) g_changes++;
  char* argv[] = {(char*)g_program, NULL};
  char* envp[] = {NULL};
  execve(g_program, argv, envp); /* returns only when refused */
  if (errno == EACCES) g_execs_refused++;
  errno = saved;
  if (g_inside < kInsideWanted) arm(50);
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s BLOCKED READONLY FREE PROGRAM ROUNDS\n", argv[0]);
    return 2;
  }
  g_blocked = argv[1];
  g_readonly = argv[2];
  g_free = argv[3];
  g_program = argv[4];
  long rounds = atol(argv[5]);
  find_library();
  start_timer(on_alarm, 50);
  char name[64];
  for (long i = 0; i < rounds && g_inside < kInsideWanted; ++i) {
    /* Judged calls of every kind keep the thread inside the library. */
    snprintf(name, sizeof name, "/tmp/qel-sig-%d-%ld", (int)getpid(), i % 64);
    int fd = open(name, O_RDONLY);
    if (fd >= 0) close(fd);
    struct stat st;
    stat(name, &st);
    fd = open(name, O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
    unlink(name);
  }
  arm(0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  sigprocmask(SIG_BLOCK, &block, NULL);
  printf("library found: %s\n", g_ranges > 0 ? "yes" : "no");
  printf("handler runs inside the library: %s\n", g_inside >= kInsideWanted ? "enough" : "too few");
  printf("blocked reads: %d\nblocked lookups: %d\nread-only writes: %d\n", (int)g_reads, (int)g_lookups,
         (int)g_ro_writes);
  printf("runtime writes: %d\nruntime creates: %d\n", (int)g_runtime_writes, (int)g_runtime_creates);
  printf("changes by name: %d\n", (int)g_changes);
  printf("execs refused: %s\n", g_execs_refused == g_runs ? "all" : "not all");
  printf("allowed calls that failed: %d\n", (int)g_free_failures);
  return 0;
}
