/* Looks a file up through every stat form with a result buffer filled with
 * a pattern first, and prints for each form its outcome and whether the
 * buffer holds the file's inode number or size afterwards (the file's own
 * facts are read by raw system calls, past any interposer).
 * Usage: qeltest_stat_refusal FILE. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void report(const char* form, int rc, int err, unsigned long long ino, long long size,
                   const struct stat* truth) {
  int leaks = ino == (unsigned long long)truth->st_ino || size == (long long)truth->st_size;
  printf("%s: %s%s\n", form, rc == 0 ? "ok" : strerror(err), leaks ? " facts" : "");
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* f = argv[1];
  struct stat truth;
  if (syscall(SYS_newfstatat, AT_FDCWD, f, &truth, 0) != 0) return 3;
  struct stat st;
  int rc;
#define FORM(name, call)                                             \
  memset(&st, 0x5a, sizeof st);                                      \
  errno = 0;                                                         \
  rc = call;                                                         \
  report(name, rc, errno, (unsigned long long)st.st_ino, (long long)st.st_size, &truth);
  FORM("stat", stat(f, &st))
  FORM("lstat", lstat(f, &st))
  FORM("fstatat", fstatat(AT_FDCWD, f, &st, 0))
  struct statx sx;
  memset(&sx, 0x5a, sizeof sx);
  errno = 0;
  rc = statx(AT_FDCWD, f, 0, STATX_BASIC_STATS, &sx);
  report("statx", rc, errno, (unsigned long long)sx.stx_ino, (long long)sx.stx_size, &truth);
  return 0;
}
