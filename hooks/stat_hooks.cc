// Stat interposers: every name-based form the C library exports, old
// versioned entries included, so that a blocked file cannot be looked up.
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/file_internal.h"
#include "hooks/hook.h"

using namespace qel;

// Stat entries that current C library headers no longer declare.
extern "C" {
int __xstat(int ver, const char* path, struct stat* buf);
int __lxstat(int ver, const char* path, struct stat* buf);
int __xstat64(int ver, const char* path, struct stat64* buf);
int __lxstat64(int ver, const char* path, struct stat64* buf);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags);
}

namespace {

// True when the lookup may go on; false with errno EPERM.
bool allow_stat(int dirfd, const char* path, Follow follow) {
  path = opaque(path);
  if (path == nullptr || !marker_is_set() || qellib_is_fnwarden()) return true;
  if (path[0] == '\0') return true;  // AT_EMPTY_PATH: the descriptor itself, already open
  file_reload_if_needed();
  if (decide_stat(dirfd, path, follow) != kVerdictDeny) return true;
  errno = EPERM;
  return false;
}

Follow follow_of(int flags) { return (flags & AT_SYMLINK_NOFOLLOW) ? Follow::kNo : Follow::kYes; }

}  // namespace

#define QEL_STAT_ENTER(name) \
  int saved = errno;         \
  QEL_HOOK_ENTER(#name);     \
  QEL_HOOK_NEXT(name, -1)

#define QEL_STAT_HOOK(name, buf_type, follow)                           \
  QEL_API int name(const char* path, buf_type* buf) {                   \
    QEL_STAT_ENTER(name);                                               \
    if (!allow_stat(AT_FDCWD, path, follow)) return -1;                 \
    errno = saved;                                                      \
    return next(path, buf);                                             \
  }

#define QEL_XSTAT_HOOK(name, buf_type, follow)                          \
  QEL_API int name(int ver, const char* path, buf_type* buf) {          \
    QEL_STAT_ENTER(name);                                               \
    if (!allow_stat(AT_FDCWD, path, follow)) return -1;                 \
    errno = saved;                                                      \
    return next(ver, path, buf);                                        \
  }

extern "C" {

QEL_STAT_HOOK(stat, struct stat, Follow::kYes)
QEL_STAT_HOOK(stat64, struct stat64, Follow::kYes)
QEL_STAT_HOOK(lstat, struct stat, Follow::kNo)
QEL_STAT_HOOK(lstat64, struct stat64, Follow::kNo)
QEL_XSTAT_HOOK(__xstat, struct stat, Follow::kYes)
QEL_XSTAT_HOOK(__xstat64, struct stat64, Follow::kYes)
QEL_XSTAT_HOOK(__lxstat, struct stat, Follow::kNo)
QEL_XSTAT_HOOK(__lxstat64, struct stat64, Follow::kNo)

QEL_API int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  QEL_STAT_ENTER(fstatat);
  if (!allow_stat(dirfd, path, follow_of(flags))) return -1;
  errno = saved;
  return next(dirfd, path, buf, flags);
}

QEL_API int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  QEL_STAT_ENTER(fstatat64);
  if (!allow_stat(dirfd, path, follow_of(flags))) return -1;
  errno = saved;
  return next(dirfd, path, buf, flags);
}

QEL_API int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags) {
  QEL_STAT_ENTER(__fxstatat);
  if (!allow_stat(dirfd, path, follow_of(flags))) return -1;
  errno = saved;
  return next(ver, dirfd, path, buf, flags);
}

QEL_API int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags) {
  QEL_STAT_ENTER(__fxstatat64);
  if (!allow_stat(dirfd, path, follow_of(flags))) return -1;
  errno = saved;
  return next(ver, dirfd, path, buf, flags);
}

QEL_API int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf) {
  QEL_STAT_ENTER(statx);
  if (!allow_stat(dirfd, path, follow_of(flags))) return -1;
  errno = saved;
  return next(dirfd, path, flags, mask, buf);
}

}  // extern "C"
