/* One file operation per run, named on the command line, through the C
 * library entry point it names; prints "ok" (status 0) or "errno=N" (status
 * 1). Built with -O2 -D_FORTIFY_SOURCE=2, so its opens without a mode
 * argument reach the fortified entries (__open_2, __openat_2 and the 64-bit
 * forms). Usage: qeltest_file_ops OP PATH [PATH2]. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <linux/fs.h>
#include <mntent.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

/* Entries of the C library that its headers no longer declare. */
int __open(const char* path, int flags, ...);
int __open64(const char* path, int flags, ...);
FILE* _IO_fopen(const char* path, const char* mode);

extern char** environ;

static volatile int g_flags; /* not constant: the fortified open takes __open_2 */

static int report(int rc) {
  if (rc == 0) {
    puts("ok");
    return 0;
  }
  printf("errno=%d\n", errno);
  return 1;
}

static int fd_result(int fd) {
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

/* The directory of path opened as a descriptor, and its last component. */
static int dir_of(const char* path, const char** name) {
  static char copy[4096];
  snprintf(copy, sizeof copy, "%s", path);
  char* slash = strrchr(copy, '/');
  *name = path + (slash - copy) + 1;
  *slash = '\0';
  return open(copy[0] != '\0' ? copy : "/", O_RDONLY | O_DIRECTORY);
}

static int stream_result(FILE* f) {
  if (f == NULL) return -1;
  fclose(f);
  return 0;
}

/* Runs /bin/true with the file actions fa (destroyed here) and waits for it;
 * the spawn's error number, or the child's failure (status 127 when an
 * action fails), becomes errno. */
static int spawn_true(posix_spawn_file_actions_t* fa) {
  pid_t pid;
  char* argv[] = {"/bin/true", NULL};
  int rc = posix_spawn(&pid, "/bin/true", fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(fa);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = ECHILD;
    return -1;
  }
  return 0;
}

/* Runs /bin/true with one open action on path; the spawn's error number,
 * or the child's failure to open (status 127), becomes errno. */
static int spawn_open(const char* path, int oflag) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int rc = posix_spawn_file_actions_addopen(&fa, 3, path, oflag, 0644);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    errno = rc;
    return -1;
  }
  return spawn_true(&fa);
}

/* Runs /bin/true with an open action on path made as the child sees it
 * after a change of directory: the directory of path, then its last name. */
static int spawn_chdir_open(const char* path, int oflag) {
  static char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char* slash = strrchr(dir, '/');
  const char* name = path + (slash - dir) + 1;
  *slash = '\0';
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int rc = posix_spawn_file_actions_addchdir_np(&fa, dir[0] != '\0' ? dir : "/");
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa, 3, name, oflag, 0644);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    errno = rc;
    return -1;
  }
  return spawn_true(&fa);
}

/* Runs /bin/true with an open action added on a link to /dev/null, which
 * is then turned to path before the spawn: what the child opens is what the
 * name leads to when it runs, not when the action was added. */
static int spawn_late_open(const char* path, int oflag) {
  char dir[] = "/tmp/qeltest_spawnXXXXXX";
  if (mkdtemp(dir) == NULL) return -1;
  char link_name[64];
  snprintf(link_name, sizeof link_name, "%s/l", dir);
  int rc = symlink("/dev/null", link_name);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa, 3, link_name, oflag, 0644);
  else rc = errno;
  if (rc == 0 && (unlink(link_name) != 0 || symlink(path, link_name) != 0)) rc = errno;
  pid_t pid;
  char* argv[] = {"/bin/true", NULL};
  if (rc == 0) rc = posix_spawn(&pid, "/bin/true", &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  unlink(link_name);
  rmdir(dir);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = ECHILD;
    return -1;
  }
  return 0;
}

/* spawn_late_open from a vfork child, which shares this memory. The child's
 * result comes back in its exit status (0, or the errno of the failure),
 * not through shared variables: a thread sanitizer's runtime turns vfork
 * into fork. */
static int vfork_spawn_late_open(const char* path, int oflag) {
  pid_t pid = vfork();
  if (pid == 0) {
    int rc = spawn_late_open(path, oflag);
    int e = errno;
    _exit(rc == 0 ? 0 : (e > 0 && e < 255 ? e : 255));
  }
  if (pid < 0) return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    errno = ECHILD;
    return -1;
  }
  if (WEXITSTATUS(status) == 0) return 0;
  errno = WEXITSTATUS(status) == 255 ? EIO : WEXITSTATUS(status);
  return -1;
}

/* Runs op on a descriptor of path opened for reading. */
#define WITH_FD(expr)                     \
  do {                                    \
    g_flags = O_RDONLY;                   \
    int fd = open(p, g_flags);            \
    if (fd < 0) return report(-1);        \
    int rc_ = (expr);                     \
    int e_ = errno;                       \
    close(fd);                            \
    errno = e_;                           \
    return report(rc_);                   \
  } while (0)

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OP PATH [PATH2]\n", argv[0]);
    return 2;
  }
  const char* op = argv[1];
  const char* p = argv[2];
  const char* q = argc > 3 ? argv[3] : "";
  const char* name;
  struct stat st;
  struct timeval tv[2] = {{1, 0}, {2, 0}};
  struct timespec ts[2] = {{1, 0}, {2, 0}};
  struct utimbuf ub = {1, 2};

  if (!strcmp(op, "open_r")) { g_flags = O_RDONLY; return report(fd_result(open(p, g_flags))); }
  if (!strcmp(op, "open_rw")) { g_flags = O_RDWR; return report(fd_result(open(p, g_flags))); }
  if (!strcmp(op, "open_w")) { g_flags = O_WRONLY; return report(fd_result(open(p, g_flags))); }
  if (!strcmp(op, "open_trunc")) { g_flags = O_RDONLY | O_TRUNC; return report(fd_result(open(p, g_flags))); }
  if (!strcmp(op, "open_creat")) return report(fd_result(open(p, O_RDONLY | O_CREAT, 0644)));
  if (!strcmp(op, "open64_r")) { g_flags = O_RDONLY; return report(fd_result(open64(p, g_flags))); }
  if (!strcmp(op, "openat_r")) {
    int d = dir_of(p, &name);
    g_flags = O_RDONLY;
    return report(fd_result(openat(d, name, g_flags)));
  }
  if (!strcmp(op, "openat64_r")) {
    int d = dir_of(p, &name);
    g_flags = O_RDONLY;
    return report(fd_result(openat64(d, name, g_flags)));
  }
  if (!strcmp(op, "openat_w")) {
    int d = dir_of(p, &name);
    g_flags = O_WRONLY;
    return report(fd_result(openat(d, name, g_flags)));
  }
  if (!strncmp(op, "fopen_", 6)) {
    FILE* f = fopen(p, op + 6);
    if (f == NULL) return report(-1);
    fclose(f);
    return report(0);
  }
  if (!strcmp(op, "stat")) return report(stat(p, &st));
  if (!strcmp(op, "lstat")) return report(lstat(p, &st));
  if (!strcmp(op, "fstatat")) { int d = dir_of(p, &name); return report(fstatat(d, name, &st, 0)); }
  if (!strcmp(op, "statx")) {
    struct statx sx;
    return report(statx(AT_FDCWD, p, 0, STATX_BASIC_STATS, &sx));
  }
  if (!strcmp(op, "unlink")) return report(unlink(p));
  if (!strcmp(op, "unlinkat")) { int d = dir_of(p, &name); return report(unlinkat(d, name, 0)); }
  if (!strcmp(op, "rmdir")) return report(rmdir(p));
  if (!strcmp(op, "remove")) return report(remove(p));
  if (!strcmp(op, "mkdir")) return report(mkdir(p, 0755));
  if (!strcmp(op, "mkdirat")) { int d = dir_of(p, &name); return report(mkdirat(d, name, 0755)); }
  if (!strcmp(op, "rename_from")) return report(rename(p, q));
  if (!strcmp(op, "rename_to")) return report(rename(q, p));
  if (!strcmp(op, "renameat_from")) { int d = dir_of(p, &name); return report(renameat(d, name, AT_FDCWD, q)); }
  if (!strcmp(op, "link_from")) return report(link(p, q));
  if (!strcmp(op, "link_to")) return report(link(q, p));
  if (!strcmp(op, "linkat_from")) { int d = dir_of(p, &name); return report(linkat(d, name, AT_FDCWD, q, 0)); }
  if (!strcmp(op, "symlink_to")) return report(symlink(q, p));
  if (!strcmp(op, "chmod")) return report(chmod(p, 0600));
  if (!strcmp(op, "fchmodat")) { int d = dir_of(p, &name); return report(fchmodat(d, name, 0600, 0)); }
  if (!strcmp(op, "chown")) return report(chown(p, 0, 0));
  if (!strcmp(op, "lchown")) return report(lchown(p, 0, 0));
  if (!strcmp(op, "fchownat")) { int d = dir_of(p, &name); return report(fchownat(d, name, 0, 0, 0)); }
  if (!strcmp(op, "truncate")) return report(truncate(p, 0));
  if (!strcmp(op, "creat")) return report(fd_result(creat(p, 0644)));
  if (!strcmp(op, "setxattr")) return report(setxattr(p, "user.qel", "v", 1, 0));
  if (!strcmp(op, "lsetxattr")) return report(lsetxattr(p, "user.qel", "v", 1, 0));
  if (!strcmp(op, "removexattr")) return report(removexattr(p, "user.qel"));
  if (!strcmp(op, "lremovexattr")) return report(lremovexattr(p, "user.qel"));
  if (!strcmp(op, "utime")) return report(utime(p, &ub));
  if (!strcmp(op, "utimes")) return report(utimes(p, tv));
  if (!strcmp(op, "utimensat")) return report(utimensat(AT_FDCWD, p, ts, 0));
  if (!strcmp(op, "fchmod")) WITH_FD(fchmod(fd, 0600));
  if (!strcmp(op, "fchown")) WITH_FD(fchown(fd, 0, 0));
  if (!strcmp(op, "ftruncate")) WITH_FD(ftruncate(fd, 0));
  if (!strcmp(op, "fsetxattr")) WITH_FD(fsetxattr(fd, "user.qel", "v", 1, 0));
  if (!strcmp(op, "fremovexattr")) WITH_FD(fremovexattr(fd, "user.qel"));
  if (!strcmp(op, "futimens")) WITH_FD(futimens(fd, ts));
  /* Entries that reach files by other roads than the common ones. */
  static char tmpl[4096];
  snprintf(tmpl, sizeof tmpl, "%s", p);
  if (!strcmp(op, "__open_r")) { g_flags = O_RDONLY; return report(fd_result(__open(p, g_flags))); }
  if (!strcmp(op, "__open_w")) { g_flags = O_WRONLY; return report(fd_result(__open(p, g_flags))); }
  if (!strcmp(op, "__open64_r")) { g_flags = O_RDONLY; return report(fd_result(__open64(p, g_flags))); }
  if (!strcmp(op, "__open64_w")) return report(fd_result(__open64(p, O_WRONLY | O_CREAT, 0644)));
  if (!strcmp(op, "_IO_fopen_r")) return report(stream_result(_IO_fopen(p, "r")));
  if (!strcmp(op, "_IO_fopen_w")) return report(stream_result(_IO_fopen(p, "a")));
  if (!strcmp(op, "freopen_r")) return report(stream_result(freopen(p, "r", stdin)));
  if (!strcmp(op, "freopen_w")) return report(stream_result(freopen(p, "a", stdin)));
  if (!strcmp(op, "freopen64_r")) return report(stream_result(freopen64(p, "r", stdin)));
  if (!strcmp(op, "freopen_null_w")) {
    /* A stream opened for reading, then reopened on its own file to write. */
    FILE* f = fopen(p, "r");
    if (f == NULL) return report(-1);
    return report(stream_result(freopen(NULL, "a", f)));
  }
  if (!strcmp(op, "freopen64_w")) return report(stream_result(freopen64(p, "a", stdin)));
  if (!strcmp(op, "setmntent_r")) return report(stream_result(setmntent(p, "r")));
  if (!strcmp(op, "setmntent_w")) return report(stream_result(setmntent(p, "a")));
  if (!strcmp(op, "mkstemp")) return report(fd_result(mkstemp(tmpl)));
  if (!strcmp(op, "mkostemp")) return report(fd_result(mkostemp(tmpl, O_CLOEXEC)));
  if (!strcmp(op, "mkstemps")) return report(fd_result(mkstemps(tmpl, 0)));
  if (!strcmp(op, "mkostemps")) return report(fd_result(mkostemps(tmpl, 0, O_CLOEXEC)));
  if (!strcmp(op, "mkstemp64")) return report(fd_result(mkstemp64(tmpl)));
  if (!strcmp(op, "mkostemp64")) return report(fd_result(mkostemp64(tmpl, O_CLOEXEC)));
  if (!strcmp(op, "mkstemps64")) return report(fd_result(mkstemps64(tmpl, 0)));
  if (!strcmp(op, "mkostemps64")) return report(fd_result(mkostemps64(tmpl, 0, O_CLOEXEC)));
  if (!strcmp(op, "mkdtemp")) return report(mkdtemp(tmpl) != NULL ? 0 : -1);
  if (!strcmp(op, "mknod")) return report(mknod(p, S_IFIFO | 0644, 0));
  if (!strcmp(op, "mknodat")) { int d = dir_of(p, &name); return report(mknodat(d, name, S_IFIFO | 0644, 0)); }
  if (!strcmp(op, "mkfifo")) return report(mkfifo(p, 0644));
  if (!strcmp(op, "mkfifoat")) { int d = dir_of(p, &name); return report(mkfifoat(d, name, 0644)); }
  if (!strcmp(op, "futimesat")) { int d = dir_of(p, &name); return report(futimesat(d, name, tv)); }
  if (!strcmp(op, "chattr")) {
    /* Sets the flags the file already has: harmless when allowed. */
    int flags = 0;
    WITH_FD(ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? ioctl(fd, FS_IOC_SETFLAGS, &flags) : -1);
  }
  if (!strcmp(op, "bind_unix")) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", p);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    return report(bind(s, (struct sockaddr*)&a, sizeof a));
  }
  if (!strcmp(op, "spawn_open_r")) return report(spawn_open(p, O_RDONLY));
  if (!strcmp(op, "spawn_open_w")) return report(spawn_open(p, O_WRONLY | O_APPEND));
  if (!strcmp(op, "spawn_open_creat")) return report(spawn_open(p, O_WRONLY | O_CREAT));
  if (!strcmp(op, "spawn_chdir_r")) return report(spawn_chdir_open(p, O_RDONLY));
  if (!strcmp(op, "spawn_chdir_w")) return report(spawn_chdir_open(p, O_WRONLY | O_APPEND));
  if (!strcmp(op, "spawn_late_r")) return report(spawn_late_open(p, O_RDONLY));
  if (!strcmp(op, "spawn_late_w")) return report(spawn_late_open(p, O_WRONLY | O_APPEND));
  if (!strcmp(op, "spawn_late_creat")) return report(spawn_late_open(p, O_WRONLY | O_CREAT));
  if (!strcmp(op, "vfork_spawn_late_r")) return report(vfork_spawn_late_open(p, O_RDONLY));
  if (!strcmp(op, "vfork_spawn_late_w")) return report(vfork_spawn_late_open(p, O_WRONLY | O_APPEND));
  fprintf(stderr, "unknown op %s\n", op);
  return 2;
}
