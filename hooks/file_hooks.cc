// File-change interposers: creation, removal, renaming, links, permissions,
// ownership, size, extended attributes and time stamps, by name and by
// descriptor. Every change is judged before it happens; a refused one fails
// with EPERM without reaching the C library.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include "engine/file_internal.h"
#include "hooks/change.h"
#include "hooks/hook.h"

using namespace qel;

namespace {

// After a successful call that may change what a name reaches.
int after_namespace_change(int rc) {
  if (rc == 0 && may_judge()) {
    int err = errno;
    JudgingScope scope;
    note_namespace_change();
    errno = err;
  }
  return rc;
}

}  // namespace

// Declares `saved`, logs the entry and resolves `next`.
#define QEL_CHANGE_ENTER(name)  \
  int saved = errno;            \
  QEL_HOOK_ENTER(#name);        \
  QEL_HOOK_NEXT(name, -1)

#define QEL_PROCEED(call) \
  do {                    \
    errno = saved;        \
    return call;          \
  } while (0)

extern "C" {

QEL_API int mkdir(const char* path, mode_t mode) {
  QEL_CHANGE_ENTER(mkdir);
  if (!allow_path("mkdir", AT_FDCWD, path, Follow::kNo, true)) return -1;
  QEL_PROCEED(next(path, mode));
}

QEL_API int mkdirat(int dirfd, const char* path, mode_t mode) {
  QEL_CHANGE_ENTER(mkdirat);
  if (!allow_path("mkdirat", dirfd, path, Follow::kNo, true)) return -1;
  QEL_PROCEED(next(dirfd, path, mode));
}

QEL_API int rmdir(const char* path) {
  QEL_CHANGE_ENTER(rmdir);
  if (!allow_path("rmdir", AT_FDCWD, path, Follow::kNo, true)) return -1;
  QEL_PROCEED(after_namespace_change(next(path)));
}

QEL_API int unlink(const char* path) {
  QEL_CHANGE_ENTER(unlink);
  if (!allow_path("unlink", AT_FDCWD, path, Follow::kNo, false)) return -1;
  QEL_PROCEED(after_namespace_change(next(path)));
}

QEL_API int unlinkat(int dirfd, const char* path, int flags) {
  QEL_CHANGE_ENTER(unlinkat);
  if (!allow_path("unlinkat", dirfd, path, Follow::kNo, false)) return -1;
  QEL_PROCEED(after_namespace_change(next(dirfd, path, flags)));
}

QEL_API int remove(const char* path) {
  QEL_CHANGE_ENTER(remove);
  if (!allow_path("remove", AT_FDCWD, path, Follow::kNo, false)) return -1;
  QEL_PROCEED(after_namespace_change(next(path)));
}

QEL_API int symlink(const char* target, const char* path) {
  QEL_CHANGE_ENTER(symlink);
  if (!allow_path("symlink", AT_FDCWD, path, Follow::kNo, false)) return -1;
  QEL_PROCEED(after_namespace_change(next(target, path)));
}

QEL_API int symlinkat(const char* target, int dirfd, const char* path) {
  QEL_CHANGE_ENTER(symlinkat);
  if (!allow_path("symlinkat", dirfd, path, Follow::kNo, false)) return -1;
  QEL_PROCEED(after_namespace_change(next(target, dirfd, path)));
}

// A new name for a file is a change of that file too: a hard link to a
// blocked or read-only file would otherwise be an unprotected alias of it.
QEL_API int link(const char* from, const char* to) {
  QEL_CHANGE_ENTER(link);
  if (!allow_path("link", AT_FDCWD, from, Follow::kNo, false) ||
      !allow_path("link", AT_FDCWD, to, Follow::kNo, false))
    return -1;
  QEL_PROCEED(after_namespace_change(next(from, to)));
}

QEL_API int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  QEL_CHANGE_ENTER(linkat);
  bool ok;
  from = opaque(from);
  if (from != nullptr && from[0] == '\0' && (flags & AT_EMPTY_PATH))
    ok = allow_fd("linkat", fromfd);
  else
    ok = allow_path("linkat", fromfd, from, (flags & AT_SYMLINK_FOLLOW) ? Follow::kYes : Follow::kNo, false);
  if (!ok || !allow_path("linkat", tofd, to, Follow::kNo, false)) return -1;
  QEL_PROCEED(after_namespace_change(next(fromfd, from, tofd, to, flags)));
}

QEL_API int rename(const char* from, const char* to) {
  QEL_CHANGE_ENTER(rename);
  if (!allow_path("rename", AT_FDCWD, from, Follow::kNo, false) ||
      !allow_path("rename", AT_FDCWD, to, Follow::kNo, false))
    return -1;
  QEL_PROCEED(after_namespace_change(next(from, to)));
}

QEL_API int renameat(int fromfd, const char* from, int tofd, const char* to) {
  QEL_CHANGE_ENTER(renameat);
  if (!allow_path("renameat", fromfd, from, Follow::kNo, false) ||
      !allow_path("renameat", tofd, to, Follow::kNo, false))
    return -1;
  QEL_PROCEED(after_namespace_change(next(fromfd, from, tofd, to)));
}

QEL_API int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  QEL_CHANGE_ENTER(renameat2);
  if (!allow_path("renameat2", fromfd, from, Follow::kNo, false) ||
      !allow_path("renameat2", tofd, to, Follow::kNo, false))
    return -1;
  QEL_PROCEED(after_namespace_change(next(fromfd, from, tofd, to, flags)));
}

QEL_API int chmod(const char* path, mode_t mode) {
  QEL_CHANGE_ENTER(chmod);
  if (!allow_path("chmod", AT_FDCWD, path, Follow::kYes, false)) return -1;
  QEL_PROCEED(next(path, mode));
}

QEL_API int fchmod(int fd, mode_t mode) {
  QEL_CHANGE_ENTER(fchmod);
  if (!allow_fd("fchmod", fd)) return -1;
  QEL_PROCEED(next(fd, mode));
}

QEL_API int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  QEL_CHANGE_ENTER(fchmodat);
  if (!allow_at("fchmodat", dirfd, path, flags)) return -1;
  QEL_PROCEED(next(dirfd, path, mode, flags));
}

QEL_API int chown(const char* path, uid_t uid, gid_t gid) {
  QEL_CHANGE_ENTER(chown);
  if (!allow_path("chown", AT_FDCWD, path, Follow::kYes, false)) return -1;
  QEL_PROCEED(next(path, uid, gid));
}

QEL_API int lchown(const char* path, uid_t uid, gid_t gid) {
  QEL_CHANGE_ENTER(lchown);
  if (!allow_path("lchown", AT_FDCWD, path, Follow::kNo, false)) return -1;
  QEL_PROCEED(next(path, uid, gid));
}

QEL_API int fchown(int fd, uid_t uid, gid_t gid) {
  QEL_CHANGE_ENTER(fchown);
  if (!allow_fd("fchown", fd)) return -1;
  QEL_PROCEED(next(fd, uid, gid));
}

QEL_API int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
  QEL_CHANGE_ENTER(fchownat);
  if (!allow_at("fchownat", dirfd, path, flags)) return -1;
  QEL_PROCEED(next(dirfd, path, uid, gid, flags));
}

// truncate and truncate64 are one function under two names: both are judged
// in every mode.
QEL_API int truncate(const char* path, off_t len) {
  QEL_CHANGE_ENTER(truncate);
  if (!allow_path("truncate", AT_FDCWD, path, Follow::kYes, false, true)) return -1;
  QEL_PROCEED(next(path, len));
}

QEL_API int truncate64(const char* path, off64_t len) {
  QEL_CHANGE_ENTER(truncate64);
  if (!allow_path("truncate64", AT_FDCWD, path, Follow::kYes, false, true)) return -1;
  QEL_PROCEED(next(path, len));
}

QEL_API int ftruncate(int fd, off_t len) {
  QEL_CHANGE_ENTER(ftruncate);
  if (!allow_fd("ftruncate", fd, true)) return -1;
  QEL_PROCEED(next(fd, len));
}

QEL_API int ftruncate64(int fd, off64_t len) {
  QEL_CHANGE_ENTER(ftruncate64);
  if (!allow_fd("ftruncate64", fd, true)) return -1;
  QEL_PROCEED(next(fd, len));
}

QEL_API int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  int saved = errno;
  QEL_HOOK_ENTER("setxattr");
  auto fn = ensure_native(_C_setxattr, "setxattr");
  if (fn == nullptr) fn = hook_next<decltype(&setxattr)>(Next::setxattr);
  if (fn == nullptr) return -1;
  if (!allow_path("setxattr", AT_FDCWD, path, Follow::kYes, false)) return -1;
  QEL_PROCEED(fn(path, name, value, size, flags));
}

QEL_API int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  QEL_CHANGE_ENTER(lsetxattr);
  if (!allow_path("lsetxattr", AT_FDCWD, path, Follow::kNo, false)) return -1;
  QEL_PROCEED(next(path, name, value, size, flags));
}

QEL_API int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  QEL_CHANGE_ENTER(fsetxattr);
  if (!allow_fd("fsetxattr", fd)) return -1;
  QEL_PROCEED(next(fd, name, value, size, flags));
}

QEL_API int removexattr(const char* path, const char* name) {
  int saved = errno;
  QEL_HOOK_ENTER("removexattr");
  auto fn = ensure_native(_C_removexattr, "removexattr");
  if (fn == nullptr) fn = hook_next<decltype(&removexattr)>(Next::removexattr);
  if (fn == nullptr) return -1;
  if (!allow_path("removexattr", AT_FDCWD, path, Follow::kYes, false)) return -1;
  QEL_PROCEED(fn(path, name));
}

QEL_API int lremovexattr(const char* path, const char* name) {
  QEL_CHANGE_ENTER(lremovexattr);
  if (!allow_path("lremovexattr", AT_FDCWD, path, Follow::kNo, false)) return -1;
  QEL_PROCEED(next(path, name));
}

QEL_API int fremovexattr(int fd, const char* name) {
  QEL_CHANGE_ENTER(fremovexattr);
  if (!allow_fd("fremovexattr", fd)) return -1;
  QEL_PROCEED(next(fd, name));
}

// A null path makes utimensat act on the descriptor itself (that is futimens).
QEL_API int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  QEL_CHANGE_ENTER(utimensat);
  path = opaque(path);
  bool ok = path == nullptr ? allow_fd("utimensat", dirfd) : allow_at("utimensat", dirfd, path, flags);
  if (!ok) return -1;
  QEL_PROCEED(next(dirfd, path, times, flags));
}

QEL_API int futimens(int fd, const struct timespec times[2]) {
  QEL_CHANGE_ENTER(futimens);
  if (!allow_fd("futimens", fd)) return -1;
  QEL_PROCEED(next(fd, times));
}

QEL_API int utime(const char* path, const struct utimbuf* times) {
  QEL_CHANGE_ENTER(utime);
  if (!allow_path("utime", AT_FDCWD, path, Follow::kYes, false)) return -1;
  QEL_PROCEED(next(path, times));
}

QEL_API int utimes(const char* path, const struct timeval times[2]) {
  QEL_CHANGE_ENTER(utimes);
  if (!allow_path("utimes", AT_FDCWD, path, Follow::kYes, false)) return -1;
  QEL_PROCEED(next(path, times));
}

QEL_API int lutimes(const char* path, const struct timeval times[2]) {
  QEL_CHANGE_ENTER(lutimes);
  if (!allow_path("lutimes", AT_FDCWD, path, Follow::kNo, false)) return -1;
  QEL_PROCEED(next(path, times));
}

QEL_API int futimes(int fd, const struct timeval times[2]) {
  QEL_CHANGE_ENTER(futimes);
  if (!allow_fd("futimes", fd)) return -1;
  QEL_PROCEED(next(fd, times));
}

// futimesat is utimes relative to a directory; a null name is the
// descriptor itself.
QEL_API int futimesat(int dirfd, const char* path, const struct timeval times[2]) {
  QEL_CHANGE_ENTER(futimesat);
  path = opaque(path);
  bool ok = path == nullptr ? allow_fd("futimesat", dirfd) : allow_at("futimesat", dirfd, path, 0);
  if (!ok) return -1;
  QEL_PROCEED(next(dirfd, path, times));
}

// Only the requests that set an inode's flags (immutable, append-only and
// the like, as chattr does) change the file; every other request passes
// through at the cost of one comparison.
QEL_API int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  QEL_CHANGE_ENTER(ioctl);
  if (request == FS_IOC_SETFLAGS || request == FS_IOC32_SETFLAGS || request == FS_IOC_FSSETXATTR) {
    if (!allow_fd("ioctl", fd)) return -1;
  }
  QEL_PROCEED(next(fd, request, arg));
}

}  // extern "C"
