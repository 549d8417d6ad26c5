/* Many threads opening, stating and changing files while another thread
 * reloads the policies (the way an interposer does after a policy change)
 * and another forks children that do the same work. Every call's result is
 * compared with the verdict it must get; prints the number of wrong results
 * and exits 1 when there is any. Usage: qeltest_file_stress DIR BLOCKED FREE
 * READONLY_FILE [ITERATIONS [THREADS]].
 *
 * Under the address checker every fork waits until the other threads stand
 * still between two rounds: its runtime (this compiler's) neither intercepts
 * fork nor registers fork handlers, so a child forked while another thread
 * holds one of its allocator's locks inherits that lock taken and hangs on
 * its first allocation. Everywhere else the forks land in the middle of the
 * other threads' work, which is what they are here to test. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kMaxThreads = 8, kReloads = 150, kForks = 60 };

static const char *g_dir, *g_blocked, *g_free, *g_ro;
static int g_iterations = 2000;
static int g_threads = kMaxThreads;
static long g_wrong;
static int g_done; /* atomic */
static int g_in_child;

#if defined(__SANITIZE_ADDRESS__)
enum { kQuiesceForks = 1 };
#else
enum { kQuiesceForks = 0 };
#endif

/* The threads other than main and the forker, how many of them stand still
 * at a pause point between two rounds, and how many stand still for good:
 * finished and waiting to be let go (a thread that returned would run its
 * exit work, which allocates, while the forker forks). */
static int g_others;       /* set before any thread starts */
static int g_started;      /* atomic: main has started every thread */
static int g_pause;        /* atomic */
static int g_paused;       /* atomic */
static int g_finished;     /* atomic */
static int g_release;      /* atomic */
static int g_workers_done; /* atomic */

static void wait_a_little(void) { usleep(200); }

/* A pause point: stands still while the forker asks for it. */
static void pause_point(void) {
  if (!__atomic_load_n(&g_pause, __ATOMIC_ACQUIRE)) return;
  __atomic_fetch_add(&g_paused, 1, __ATOMIC_ACQ_REL);
  while (__atomic_load_n(&g_pause, __ATOMIC_ACQUIRE)) wait_a_little();
  __atomic_fetch_sub(&g_paused, 1, __ATOMIC_ACQ_REL);
}

/* The end of a thread's work: it stands still until main lets every thread go. */
static void finished(void) {
  __atomic_fetch_add(&g_finished, 1, __ATOMIC_ACQ_REL);
  while (!__atomic_load_n(&g_release, __ATOMIC_ACQUIRE)) wait_a_little();
}

/* Asks every other thread to stand still and waits until they do. */
static void quiesce(void) {
  __atomic_store_n(&g_pause, 1, __ATOMIC_RELEASE);
  while (__atomic_load_n(&g_paused, __ATOMIC_ACQUIRE) + __atomic_load_n(&g_finished, __ATOMIC_ACQUIRE) <
         g_others)
    wait_a_little();
}

/* Lets the paused threads go and waits until each has left its pause point,
 * so that the next quiesce counts only threads that stand still again. */
static void resume(void) {
  __atomic_store_n(&g_pause, 0, __ATOMIC_RELEASE);
  while (__atomic_load_n(&g_paused, __ATOMIC_ACQUIRE) > 0) wait_a_little();
}

static void (*p_lock)(void);
static void (*p_unlock)(void);
static int (*p_read_info)(void);
static int (*p_load)(void);
static int (*p_clear)(void);

static void wrong(const char* what, const char* path, int rc, int err) {
  if (__atomic_fetch_add(&g_wrong, 1, __ATOMIC_RELAXED) < 20)
    fprintf(stderr, "wrong%s: %s %s rc=%d errno=%d\n", g_in_child ? " in a child" : "", what, path, rc, err);
}

/* A call that must be refused with EPERM. */
static void refused(const char* what, const char* path, int rc) {
  if (rc != -1 || errno != EPERM) wrong(what, path, rc, errno);
}

/* A call that must succeed. */
static void allowed(const char* what, const char* path, int rc) {
  if (rc < 0) wrong(what, path, rc, errno);
}

static int open_close(const char* path, int flags) {
  int fd = open(path, flags, 0644);
  if (fd >= 0) close(fd);
  return fd;
}

static void one_round(int id, int i) {
  struct stat st;
  char scratch[4096];
  char moved[4096];
  snprintf(scratch, sizeof scratch, "%s/s-%d-%d-%d", g_dir, (int)getpid(), id, i);
  snprintf(moved, sizeof moved, "%s.m", scratch);
  refused("open blocked", g_blocked, open_close(g_blocked, O_RDONLY));
  allowed("open free", g_free, open_close(g_free, O_RDONLY));
  refused("stat blocked", g_blocked, stat(g_blocked, &st));
  allowed("stat free", g_free, stat(g_free, &st));
  refused("write read-only", g_ro, open_close(g_ro, O_WRONLY | O_APPEND));
  allowed("read read-only", g_ro, open_close(g_ro, O_RDONLY));
  FILE* f = fopen(g_blocked, "re");
  if (f != NULL || errno != EPERM) wrong("fopen blocked", g_blocked, f != NULL, errno);
  if (f != NULL) fclose(f);
  allowed("create", scratch, open_close(scratch, O_WRONLY | O_CREAT | O_TRUNC));
  allowed("rename", scratch, rename(scratch, moved));
  allowed("chmod", moved, chmod(moved, 0600));
  allowed("unlink", moved, unlink(moved));
  refused("chmod read-only", g_ro, chmod(g_ro, 0600));
  refused("unlink blocked", g_blocked, unlink(g_blocked));
}

static void* worker(void* arg) {
  int id = (int)(long)arg;
  for (int i = 0; i < g_iterations; ++i) {
    pause_point();
    one_round(id, i);
  }
  __atomic_fetch_add(&g_workers_done, 1, __ATOMIC_ACQ_REL);
  finished();
  return NULL;
}

/* What an interposer does after a policy change. */
static void* reloader(void* arg) {
  (void)arg;
  for (int i = 0; i < kReloads && !__atomic_load_n(&g_done, __ATOMIC_ACQUIRE); ++i) {
    pause_point();
    p_lock();
    p_read_info();
    p_load();
    p_unlock();
    p_clear();
    usleep(2000);
  }
  finished();
  return NULL;
}

static void* forker(void* arg) {
  (void)arg;
  /* Main may still be inside pthread_create, in the runtime's own work. */
  while (!__atomic_load_n(&g_started, __ATOMIC_ACQUIRE)) wait_a_little();
  for (int i = 0; i < kForks && !__atomic_load_n(&g_done, __ATOMIC_ACQUIRE); ++i) {
    if (kQuiesceForks) quiesce();
    pid_t pid = fork();
    if (kQuiesceForks && pid != 0) resume();
    if (pid == 0) {
      g_in_child = 1;
      long before = g_wrong;
      for (int k = 0; k < 20; ++k) one_round(100, k);
      _exit(g_wrong != before ? 1 : 0);
    }
    if (pid < 0) {
      wrong("fork", "", -1, errno);
      continue;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      wrong("child", "", status, 0);
    usleep(5000);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s DIR BLOCKED FREE READONLY_FILE [ITERATIONS [THREADS]]\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  g_blocked = argv[2];
  g_free = argv[3];
  g_ro = argv[4];
  if (argc > 5) g_iterations = atoi(argv[5]);
  if (argc > 6) g_threads = atoi(argv[6]);
  if (g_threads < 1 || g_threads > kMaxThreads) g_threads = kMaxThreads;
  p_lock = (void (*)(void))dlsym(RTLD_DEFAULT, "qellib_policy_lock");
  p_unlock = (void (*)(void))dlsym(RTLD_DEFAULT, "qellib_policy_unlock");
  p_read_info = (int (*)(void))dlsym(RTLD_DEFAULT, "qellib_read_cont_info_file");
  p_load = (int (*)(void))dlsym(RTLD_DEFAULT, "qellib_load_policies");
  p_clear = (int (*)(void))dlsym(RTLD_DEFAULT, "qellib_path_auth_cache_clear");
  if (!p_lock || !p_unlock || !p_read_info || !p_load || !p_clear) {
    fprintf(stderr, "the library's entries are missing\n");
    return 2;
  }
  pthread_t workers[kMaxThreads], rel, frk;
  g_others = g_threads + 1;
  for (long t = 0; t < g_threads; ++t) pthread_create(&workers[t], NULL, worker, (void*)t);
  pthread_create(&rel, NULL, reloader, NULL);
  pthread_create(&frk, NULL, forker, NULL);
  __atomic_store_n(&g_started, 1, __ATOMIC_RELEASE);
  while (__atomic_load_n(&g_workers_done, __ATOMIC_ACQUIRE) < g_threads) wait_a_little();
  __atomic_store_n(&g_done, 1, __ATOMIC_RELEASE);
  pthread_join(frk, NULL);
  __atomic_store_n(&g_release, 1, __ATOMIC_RELEASE);
  pthread_join(rel, NULL);
  for (int t = 0; t < g_threads; ++t) pthread_join(workers[t], NULL);
  printf("wrong=%ld\n", g_wrong);
  return g_wrong == 0 ? 0 : 1;
}
