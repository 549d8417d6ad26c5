// A threaded host for the serverless hook library: its threads keep opening
// a file while the main thread loads the library, then it reports whether
// the threads ran through, whether any page that was read-only became
// writable, whether a thread walking the environment ever saw it
// half-changed, and what a blocked file and a child see afterwards.
// The main thread also watches every store to environ it makes while the
// library loads (a hardware write watchpoint): each new environment must be
// whole at the moment it is published, which no timing can hide.
//   qeltest_lhhost_<kind> LAMBDAHOOKS ALLOWED BLOCKED
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { kThreads = 4, kMaxMaps = 4096 };

struct Range {
  uintptr_t start, end;
  int writable;
};

static const char* g_allowed;
static atomic_int g_stop;
static atomic_long g_opens;
static atomic_long g_failures;
static atomic_long g_env_walks;
static atomic_long g_half_env;

extern char** environ;

// Entries that the hook library and the library add together: a walk that
// finds the first of a pair must find the second.
static const char* const kPairs[][2] = {
    {"TAVIK_FUNCTION=", "LD_PRELOAD="},
    {"_AWS_ACCESS_KEY_ID=", "_AWS_SECRET_ACCESS_KEY="},
};

// Number of pairs of which env holds one entry without the other.
static int half_pairs(char** env) {
  int seen[2][2] = {{0, 0}, {0, 0}};
  for (char** e = env; e != NULL && *e != NULL; ++e)
    for (int p = 0; p < 2; ++p)
      for (int k = 0; k < 2; ++k)
        if (strncmp(*e, kPairs[p][k], strlen(kPairs[p][k])) == 0) seen[p][k] = 1;
  int half = 0;
  for (int p = 0; p < 2; ++p)
    if (seen[p][0] != seen[p][1]) ++half;
  return half;
}

static void* env_walker(void* arg) {
  (void)arg;
  while (!atomic_load(&g_stop)) {
    atomic_fetch_add(&g_half_env, half_pairs(__atomic_load_n(&environ, __ATOMIC_ACQUIRE)));
    atomic_fetch_add(&g_env_walks, 1);
  }
  return NULL;
}

static atomic_long g_env_stores;
static atomic_long g_half_at_store;

// Runs right after each store to environ by the main thread: the array just
// published is what any other thread may read from now on.
static void on_environ_store(int sig, siginfo_t* info, void* uc) {
  (void)sig;
  (void)info;
  (void)uc;
  int saved = errno;
  atomic_fetch_add(&g_env_stores, 1);
  atomic_fetch_add(&g_half_at_store, half_pairs(__atomic_load_n(&environ, __ATOMIC_RELAXED)));
  errno = saved;
}

// A write watchpoint on environ for the calling thread; its descriptor, or
// -1 when the machine offers none.
static int watch_environ(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_environ_store;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  if (sigaction(SIGTRAP, &sa, NULL) != 0) return -1;
  struct perf_event_attr a;
  memset(&a, 0, sizeof a);
  a.type = PERF_TYPE_BREAKPOINT;
  a.size = sizeof a;
  a.bp_type = HW_BREAKPOINT_W;
  a.bp_addr = (uintptr_t)&environ;
  a.bp_len = HW_BREAKPOINT_LEN_8;
  a.sample_period = 1;
  a.exclude_kernel = 1;
  a.exclude_hv = 1;
  a.sigtrap = 1;
  a.remove_on_exec = 1;
  return (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
}

static int read_maps(struct Range* out, int max) {
  FILE* f = fopen("/proc/self/maps", "re");
  if (f == NULL) return -1;
  char line[4096];
  int n = 0;
  while (n < max && fgets(line, sizeof line, f) != NULL) {
    unsigned long s, e;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &s, &e, perms) != 3) continue;
    out[n].start = s;
    out[n].end = e;
    out[n].writable = perms[1] == 'w';
    ++n;
  }
  fclose(f);
  return n;
}

static void* opener(void* arg) {
  (void)arg;
  while (!atomic_load(&g_stop)) {
    int fd = open(g_allowed, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      atomic_fetch_add(&g_failures, 1);
    } else {
      close(fd);
    }
    atomic_fetch_add(&g_opens, 1);
  }
  return NULL;
}

// Waits until counter has grown by more: the threads have really run, however
// busy the machine is.
static void wait_for(atomic_long* counter, long more) {
  long until = atomic_load(counter) + more;
  while (atomic_load(counter) < until) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s LAMBDAHOOKS ALLOWED BLOCKED\n", argv[0]);
    return 2;
  }
  g_allowed = argv[2];
  static struct Range before[kMaxMaps], after[kMaxMaps];
  int nb = read_maps(before, kMaxMaps);

  pthread_t t[kThreads];
  pthread_t walker;
  pthread_create(&walker, NULL, env_walker, NULL);
  for (int i = 0; i < kThreads; ++i) pthread_create(&t[i], NULL, opener, NULL);
  wait_for(&g_opens, 200);
  wait_for(&g_env_walks, 200);
  int watch = watch_environ();
  int watch_errno = errno;
  void* h = dlopen(argv[1], RTLD_NOW);
  if (watch >= 0) close(watch);
  if (h == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  wait_for(&g_opens, 200);
  wait_for(&g_env_walks, 200);
  atomic_store(&g_stop, 1);
  for (int i = 0; i < kThreads; ++i) pthread_join(t[i], NULL);
  pthread_join(walker, NULL);
  printf("threads opens=%ld failures=%ld\n", atomic_load(&g_opens), atomic_load(&g_failures));
  printf("environment half_changed=%ld\n", atomic_load(&g_half_env));
  if (watch >= 0)
    printf("environment stores=%ld half_at_store=%ld\n", atomic_load(&g_env_stores), atomic_load(&g_half_at_store));
  else
    printf("environment stores unwatched: %s\n", strerror(watch_errno));

  // Every byte that was mapped read-only before is still read-only.
  int na = read_maps(after, kMaxMaps);
  int again = 0;
  for (int i = 0; i < nb; ++i) {
    if (before[i].writable) continue;
    for (int j = 0; j < na; ++j)
      if (after[j].writable && after[j].start < before[i].end && before[i].start < after[j].end) ++again;
  }
  printf("writable_again=%d\n", again);

  errno = 0;
  int fd = open(argv[3], O_RDONLY);
  printf("blocked open rc=%d errno=%d\n", fd < 0 ? -1 : 0, fd < 0 ? errno : 0);
  errno = 0;
  int rc = truncate(argv[3], 0);
  printf("blocked truncate rc=%d errno=%d\n", rc, rc < 0 ? errno : 0);
  fflush(stdout);
  rc = system("grep -q qellib.so /proc/$$/maps && echo child-has-library || echo child-without-library");
  printf("system rc=%d\n", rc);
  return 0;
}
