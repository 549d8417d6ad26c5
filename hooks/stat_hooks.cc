// Stat interposers: every name-based form the C library exports, old
// versioned entries included, so that a blocked file cannot be looked up.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "engine/file_internal.h"
#include "engine/reentrant.h"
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

Follow follow_of(int flags) { return (flags & AT_SYMLINK_NOFOLLOW) ? Follow::kNo : Follow::kYes; }

// The file a result names; all zero when the result does not say.
template <typename Buf>
FileId id_of(const Buf& b) {
  return FileId{static_cast<uint64_t>(b.st_dev), static_cast<uint64_t>(b.st_ino)};
}
FileId id_of(const struct statx& b) {
  if (!(b.stx_mask & STATX_INO)) return FileId{0, 0};
  return FileId{static_cast<uint64_t>(makedev(b.stx_dev_major, b.stx_dev_minor)), static_cast<uint64_t>(b.stx_ino)};
}

// Runs the real lookup `call` (which fills *buf) and hands its result over
// when the policies allow it; otherwise fails with EPERM. An allow the cache
// remembers is trusted only
// when the real call reports the file it was judged on: another process may
// have put a link where a directory of the name was, and then the name is
// judged afresh (a refusal leaves nothing of the file in *buf).
template <typename Buf, typename Call>
int judged_stat(int saved, int dirfd, const char* path, Follow follow, Buf* buf, Call call) {
  path = opaque(path);
  if (path == nullptr || !marker_is_set()) {
    errno = saved;
    return call();
  }
  const bool inside = judging_now();
  if (!inside) {
    bool judged_now;
    {
      JudgingScope judging;
      file_reload_if_needed();
      judged_now = stat_judged_now();
    }
    // Without blocked files a lookup has nothing to be judged against, and
    // nothing here reads the name: the kernel answers a bad pointer itself.
    // The real call is the last thing done, outside our own work, so that
    // nothing of ours runs after it.
    if (!judged_now) {
      errno = saved;
      return call();
    }
  }
  if (inside) {
    // From a signal handler inside our own work: judged afresh, without
    // the cache and without allocating or waiting.
    if (refuse_unreadable(path)) return -1;
    if (path[0] != '\0' && reentrant_name_read_verdict("stat", dirfd, path, follow) == kVerdictDeny) {
      errno = EPERM;
      return -1;
    }
    errno = saved;
    return call();
  }
  // The real lookup comes first and reads the name before anything here
  // does: a name it cannot read fails with EFAULT untouched by us, and no
  // probe of the memory is needed. Its result reaches the caller only once
  // the name is judged.
  errno = saved;
  int rc = call();
  int err = errno;
  if (rc != 0 && err == EFAULT) return rc;
  // An empty name (AT_EMPTY_PATH) is the descriptor itself, already open.
  // Lookups are judged in serverless functions too: a runtime reaches a
  // blocked file's facts through stat as readily as through open.
  if (path[0] == '\0') {
    errno = err;
    return rc;
  }
  FileId before{};
  bool remembered;
  {
    JudgingScope judging;
    remembered = stat_allowed_before(path, &before);
  }
  if (remembered) {
    // A failed lookup tells nothing of a file; a found one must be the file
    // the allow was judged on.
    if (rc != 0) {
      errno = err;
      return rc;
    }
    FileId now = id_of(*buf);
    if (now.dev == before.dev && now.ino == before.ino) {
      errno = err;
      return rc;
    }
  }
  {
    JudgingScope judging;
    if (decide_stat(dirfd, path, follow) == kVerdictDeny) {
      if (rc == 0) memset(buf, 0, sizeof *buf);
      errno = EPERM;
      return -1;
    }
  }
  errno = err;
  return rc;
}

}  // namespace

#define QEL_STAT_ENTER(name) \
  int saved = errno;         \
  QEL_HOOK_ENTER(#name);     \
  QEL_HOOK_NEXT(name, -1)

// Without blocked files a lookup has nothing to be judged against: each
// interposer then forwards at once (see pass_through) and leaves the rest of
// its work to a function of its own, so that the forwarding needs no frame.
#define QEL_STAT_PASS(name, ...)                                                              \
  if (auto fast = pass_through<decltype(&name)>(Next::name, CTL_BLOCK_FILES, false)) \
  return fast(__VA_ARGS__)

// The full road of each interposer, kept out of line (see QEL_STAT_PASS).
#define QEL_STAT_FULL(name, params, dirfd, path, follow, buf, ...)                                       \
  [[gnu::noinline]] int full_##name params {                                                             \
    QEL_STAT_ENTER(name);                                                                                \
    return judged_stat(saved, dirfd, path, follow, buf, [&] { return next(__VA_ARGS__); });              \
  }

namespace {

QEL_STAT_FULL(stat, (const char* path, struct stat* buf), AT_FDCWD, path, Follow::kYes, buf, path, buf)
QEL_STAT_FULL(stat64, (const char* path, struct stat64* buf), AT_FDCWD, path, Follow::kYes, buf, path, buf)
QEL_STAT_FULL(lstat, (const char* path, struct stat* buf), AT_FDCWD, path, Follow::kNo, buf, path, buf)
QEL_STAT_FULL(lstat64, (const char* path, struct stat64* buf), AT_FDCWD, path, Follow::kNo, buf, path, buf)
QEL_STAT_FULL(__xstat, (int ver, const char* path, struct stat* buf), AT_FDCWD, path, Follow::kYes, buf, ver,
              path, buf)
QEL_STAT_FULL(__xstat64, (int ver, const char* path, struct stat64* buf), AT_FDCWD, path, Follow::kYes, buf,
              ver, path, buf)
QEL_STAT_FULL(__lxstat, (int ver, const char* path, struct stat* buf), AT_FDCWD, path, Follow::kNo, buf, ver,
              path, buf)
QEL_STAT_FULL(__lxstat64, (int ver, const char* path, struct stat64* buf), AT_FDCWD, path, Follow::kNo, buf,
              ver, path, buf)
QEL_STAT_FULL(fstatat, (int dirfd, const char* path, struct stat* buf, int flags), dirfd, path, follow_of(flags),
              buf, dirfd, path, buf, flags)
QEL_STAT_FULL(fstatat64, (int dirfd, const char* path, struct stat64* buf, int flags), dirfd, path,
              follow_of(flags), buf, dirfd, path, buf, flags)
QEL_STAT_FULL(__fxstatat, (int ver, int dirfd, const char* path, struct stat* buf, int flags), dirfd, path,
              follow_of(flags), buf, ver, dirfd, path, buf, flags)
QEL_STAT_FULL(__fxstatat64, (int ver, int dirfd, const char* path, struct stat64* buf, int flags), dirfd, path,
              follow_of(flags), buf, ver, dirfd, path, buf, flags)
QEL_STAT_FULL(statx, (int dirfd, const char* path, int flags, unsigned mask, struct statx* buf), dirfd, path,
              follow_of(flags), buf, dirfd, path, flags, mask, buf)

}  // namespace

#define QEL_STAT_HOOK(name, buf_type)                     \
  QEL_API int name(const char* path, buf_type* buf) {     \
    QEL_STAT_PASS(name, path, buf);                       \
    return full_##name(path, buf);                        \
  }

#define QEL_XSTAT_HOOK(name, buf_type)                            \
  QEL_API int name(int ver, const char* path, buf_type* buf) {    \
    QEL_STAT_PASS(name, ver, path, buf);                          \
    return full_##name(ver, path, buf);                           \
  }

extern "C" {

QEL_STAT_HOOK(stat, struct stat)
QEL_STAT_HOOK(stat64, struct stat64)
QEL_STAT_HOOK(lstat, struct stat)
QEL_STAT_HOOK(lstat64, struct stat64)
QEL_XSTAT_HOOK(__xstat, struct stat)
QEL_XSTAT_HOOK(__xstat64, struct stat64)
QEL_XSTAT_HOOK(__lxstat, struct stat)
QEL_XSTAT_HOOK(__lxstat64, struct stat64)

QEL_API int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  QEL_STAT_PASS(fstatat, dirfd, path, buf, flags);
  return full_fstatat(dirfd, path, buf, flags);
}

QEL_API int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  QEL_STAT_PASS(fstatat64, dirfd, path, buf, flags);
  return full_fstatat64(dirfd, path, buf, flags);
}

QEL_API int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags) {
  QEL_STAT_PASS(__fxstatat, ver, dirfd, path, buf, flags);
  return full___fxstatat(ver, dirfd, path, buf, flags);
}

QEL_API int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags) {
  QEL_STAT_PASS(__fxstatat64, ver, dirfd, path, buf, flags);
  return full___fxstatat64(ver, dirfd, path, buf, flags);
}

QEL_API int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf) {
  QEL_STAT_PASS(statx, dirfd, path, flags, mask, buf);
  return full_statx(dirfd, path, flags, mask, buf);
}

}  // extern "C"
