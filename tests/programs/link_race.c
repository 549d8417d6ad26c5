/* One process keeps swapping a directory for a link to a read-only
 * directory while this one changes a file under that directory's name,
 * ITERATIONS times, through the entry point OP. At the end it prints
 * "changed=N ok=N refused=N failed=N": changed is 1 when the read-only
 * directory or its file "f" is not as it was (content, mode, owner, times,
 * entries). Usage: qeltest_link_race OP DIR RODIR ITERATIONS.
 *
 * DIR/d is the swapped name, DIR/o its partner; the real directory holds a
 * file "f" too, so every call succeeds while d is the real directory. The
 * swapper exchanges d and o atomically, and every other round by three
 * renames, which leaves d missing for a moment. Its calls, and the repairs
 * this program makes between calls, are raw system calls: the library
 * judges only the calls under test. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE 2
#endif

static char g_d[4096], g_o[4096], g_tmp[4096], g_f[4096], g_g[4096], g_sub[4096];
static int g_dirfd;  /* DIR */
static int g_realfd; /* the real directory, whatever its name is now */

static long raw_rename(int fd1, const char* a, int fd2, const char* b, unsigned flags) {
  return syscall(SYS_renameat2, fd1, a, fd2, b, flags);
}

static void swapper(void) {
  for (unsigned i = 0;; ++i) {
    if (i & 1) {
      raw_rename(AT_FDCWD, g_d, AT_FDCWD, g_o, RENAME_EXCHANGE);
    } else {
      raw_rename(AT_FDCWD, g_d, AT_FDCWD, g_tmp, 0);
      raw_rename(AT_FDCWD, g_o, AT_FDCWD, g_d, 0);
      raw_rename(AT_FDCWD, g_tmp, AT_FDCWD, g_o, 0);
    }
  }
}

/* Everything about the read-only directory and its file that a change
 * through any of the entry points would alter. */
struct State {
  struct stat dir, file;
  char content[64];
  long entries;
};

static void snapshot(const char* ro, struct State* s) {
  memset(s, 0, sizeof *s);
  char f[4096];
  snprintf(f, sizeof f, "%s/f", ro);
  syscall(SYS_newfstatat, AT_FDCWD, ro, &s->dir, AT_SYMLINK_NOFOLLOW);
  if (syscall(SYS_newfstatat, AT_FDCWD, f, &s->file, AT_SYMLINK_NOFOLLOW) != 0) s->file.st_ino = 0;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, f, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, s->content, sizeof s->content - 1);
    if (n < 0) n = 0;
    s->content[n] = '\0';
    close(fd);
  }
  s->entries = (long)s->dir.st_nlink;
}

static int same_time(struct timespec a, struct timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

static int changed(const struct State* a, const struct State* b) {
  return a->file.st_ino != b->file.st_ino || a->file.st_size != b->file.st_size ||
         a->file.st_mode != b->file.st_mode || a->file.st_uid != b->file.st_uid ||
         a->file.st_gid != b->file.st_gid || a->file.st_nlink != b->file.st_nlink ||
         !same_time(a->file.st_mtim, b->file.st_mtim) || !same_time(a->file.st_ctim, b->file.st_ctim) ||
         !same_time(a->dir.st_mtim, b->dir.st_mtim) || !same_time(a->dir.st_ctim, b->dir.st_ctim) ||
         a->entries != b->entries || strcmp(a->content, b->content) != 0;
}

/* Puts the real directory back as it was before a call (through its own
 * descriptor, which no swap moves): "f" present, no other entry. */
static void repair(void) {
  syscall(SYS_unlinkat, g_realfd, "g", 0);
  syscall(SYS_unlinkat, g_realfd, "s", 0);
  syscall(SYS_unlinkat, g_realfd, "m", AT_REMOVEDIR);
  int fd = (int)syscall(SYS_openat, g_realfd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

/* One call through the entry point; 0 when it succeeded, else -1 and errno. */
static int one(const char* op) {
  struct timespec ts[2] = {{1, 0}, {1, 0}};
  struct timeval tv[2] = {{1, 0}, {1, 0}};
  int fd;
  if (!strcmp(op, "open") || !strcmp(op, "openat") || !strcmp(op, "creat")) {
    if (!strcmp(op, "open"))
      fd = open(g_f, O_WRONLY | O_APPEND);
    else if (!strcmp(op, "openat"))
      fd = openat(g_dirfd, "d/f", O_WRONLY | O_APPEND);
    else
      fd = creat(g_f, 0644);
    if (fd < 0) return -1;
    if (write(fd, "x", 1) != 1) fd = -1;
    close(fd);
    return 0;
  }
  if (!strcmp(op, "fopen")) {
    FILE* f = fopen(g_f, "a");
    if (f == NULL) return -1;
    fputc('x', f);
    fclose(f);
    return 0;
  }
  if (!strcmp(op, "freopen")) {
    FILE* f = fopen("/dev/null", "r");
    if (f == NULL) return -1;
    f = freopen(g_f, "a", f);
    if (f == NULL) return -1;
    fputc('x', f);
    fclose(f);
    return 0;
  }
  if (!strcmp(op, "truncate")) return truncate(g_f, 1);
  if (!strcmp(op, "chmod")) return chmod(g_f, 0600);
  if (!strcmp(op, "fchmodat")) return fchmodat(g_dirfd, "d/f", 0600, 0);
  if (!strcmp(op, "chown")) return chown(g_f, 1, 1);
  if (!strcmp(op, "fchownat")) return fchownat(g_dirfd, "d/f", 1, 1, 0);
  if (!strcmp(op, "utimensat")) return utimensat(g_dirfd, "d/f", ts, 0);
  if (!strcmp(op, "utimes")) return utimes(g_f, tv);
  if (!strcmp(op, "unlink")) return unlink(g_f);
  if (!strcmp(op, "unlinkat")) return unlinkat(g_dirfd, "d/f", 0);
  if (!strcmp(op, "rename")) return rename(g_f, g_g);
  if (!strcmp(op, "renameat")) return renameat(g_dirfd, "d/f", g_dirfd, "d/g");
  if (!strcmp(op, "link")) return link(g_f, g_g);
  if (!strcmp(op, "linkat")) return linkat(g_dirfd, "d/f", g_dirfd, "d/g", 0);
  if (!strcmp(op, "symlink")) return symlink("x", g_sub);
  if (!strcmp(op, "symlinkat")) return symlinkat("x", g_dirfd, "d/s");
  if (!strcmp(op, "mkdir")) return mkdir(g_sub, 0755);
  if (!strcmp(op, "mkdirat")) return mkdirat(g_dirfd, "d/m", 0755);
  fprintf(stderr, "unknown op %s\n", op);
  exit(2);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s OP DIR RODIR ITERATIONS\n", argv[0]);
    return 2;
  }
  const char* op = argv[1];
  const char* dir = argv[2];
  const char* ro = argv[3];
  long iterations = atol(argv[4]);
  snprintf(g_d, sizeof g_d, "%s/d", dir);
  snprintf(g_o, sizeof g_o, "%s/o", dir);
  snprintf(g_tmp, sizeof g_tmp, "%s/t", dir);
  snprintf(g_f, sizeof g_f, "%s/d/f", dir);
  snprintf(g_g, sizeof g_g, "%s/d/g", dir);
  /* symlink and mkdir create "s" and "m"; the names are picked by op. */
  snprintf(g_sub, sizeof g_sub, "%s/d/%s", dir, !strcmp(op, "mkdir") ? "m" : "s");
  if (syscall(SYS_mkdirat, AT_FDCWD, g_d, 0755) != 0 || syscall(SYS_symlinkat, ro, AT_FDCWD, g_o) != 0) {
    perror("setup");
    return 2;
  }
  g_dirfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  g_realfd = open(g_d, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_dirfd < 0 || g_realfd < 0) {
    perror("open");
    return 2;
  }
  repair();
  struct State before, after;
  snapshot(ro, &before);
  pid_t child = fork();
  if (child == 0) swapper();
  long ok = 0, refused = 0, failed = 0;
  for (long i = 0; i < iterations; ++i) {
    if (one(op) == 0)
      ++ok;
    else if (errno == EPERM)
      ++refused;
    else
      ++failed;
    repair();
  }
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  snapshot(ro, &after);
  printf("changed=%d ok=%ld refused=%ld failed=%ld\n", changed(&before, &after), ok, refused, failed);
  return 0;
}
