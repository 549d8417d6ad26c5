// File-change and stat interposers.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "hooks/hook.h"

using namespace qel;

// Stat entries that current C library headers no longer declare.
extern "C" {
int __xstat(int ver, const char* path, struct stat* buf);
int __lxstat(int ver, const char* path, struct stat* buf);
int __xstat64(int ver, const char* path, struct stat64* buf);
int __lxstat64(int ver, const char* path, struct stat64* buf);
}


#define QEL_PASS(ret, name, params, args, fail) \
  QEL_API ret name params {                     \
    QEL_HOOK_ENTER(#name);                      \
    QEL_HOOK_NEXT(name, fail);                  \
    return next args;                           \
  }

extern "C" {

QEL_PASS(int, mkdir, (const char* path, mode_t mode), (path, mode), -1)
QEL_PASS(int, mkdirat, (int dirfd, const char* path, mode_t mode), (dirfd, path, mode), -1)
QEL_PASS(int, symlink, (const char* target, const char* path), (target, path), -1)
QEL_PASS(int, symlinkat, (const char* target, int dirfd, const char* path), (target, dirfd, path), -1)
QEL_PASS(int, unlink, (const char* path), (path), -1)
QEL_PASS(int, unlinkat, (int dirfd, const char* path, int flags), (dirfd, path, flags), -1)
QEL_PASS(int, rmdir, (const char* path), (path), -1)
QEL_PASS(int, rename, (const char* from, const char* to), (from, to), -1)
QEL_PASS(int, renameat, (int fromfd, const char* from, int tofd, const char* to),
         (fromfd, from, tofd, to), -1)
QEL_PASS(int, renameat2, (int fromfd, const char* from, int tofd, const char* to, unsigned flags),
         (fromfd, from, tofd, to, flags), -1)
QEL_PASS(int, chmod, (const char* path, mode_t mode), (path, mode), -1)
QEL_PASS(int, chown, (const char* path, uid_t uid, gid_t gid), (path, uid, gid), -1)
QEL_PASS(int, fchmodat, (int dirfd, const char* path, mode_t mode, int flags),
         (dirfd, path, mode, flags), -1)
QEL_PASS(int, fchownat, (int dirfd, const char* path, uid_t uid, gid_t gid, int flags),
         (dirfd, path, uid, gid, flags), -1)
QEL_PASS(int, truncate, (const char* path, off_t len), (path, len), -1)
QEL_PASS(int, truncate64, (const char* path, off64_t len), (path, len), -1)
QEL_PASS(int, creat, (const char* path, mode_t mode), (path, mode), -1)
QEL_PASS(int, creat64, (const char* path, mode_t mode), (path, mode), -1)
QEL_PASS(int, utimensat, (int dirfd, const char* path, const struct timespec times[2], int flags),
         (dirfd, path, times, flags), -1)
QEL_PASS(int, __xstat, (int ver, const char* path, struct stat* buf), (ver, path, buf), -1)
QEL_PASS(int, __lxstat, (int ver, const char* path, struct stat* buf), (ver, path, buf), -1)
QEL_PASS(int, __xstat64, (int ver, const char* path, struct stat64* buf), (ver, path, buf), -1)
QEL_PASS(int, __lxstat64, (int ver, const char* path, struct stat64* buf), (ver, path, buf), -1)
QEL_PASS(int, statx, (int dirfd, const char* path, int flags, unsigned mask, struct statx* buf),
         (dirfd, path, flags, mask, buf), -1)
QEL_PASS(int, lstat, (const char* path, struct stat* buf), (path, buf), -1)

QEL_API int removexattr(const char* path, const char* name) {
  QEL_HOOK_ENTER("removexattr");
  auto fn = ensure_native(_C_removexattr, "removexattr");
  if (fn == nullptr) return -1;
  return fn(path, name);
}

QEL_API int setxattr(const char* path, const char* name, const void* value, size_t size,
                     int flags) {
  QEL_HOOK_ENTER("setxattr");
  auto fn = ensure_native(_C_setxattr, "setxattr");
  if (fn == nullptr) return -1;
  return fn(path, name, value, size, flags);
}

}  // extern "C"
