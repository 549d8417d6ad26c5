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
  // A refused or failed change gives a nonzero rc and skips the note, so only a change that took
  // effect is recorded. The callers pass the result of the whole judged call, which means the real
  // function has already run by this point.
  if (rc == 0 && may_judge()) {
    // The note comes after the real call, so whatever it does to errno is undone and a successful
    // hook leaves the caller's errno as the call left it.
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

// Leaves the hook through the real call. The argument is substituted as text, so a call such as
// next(fd, mode) runs after errno is restored, not before, and its own failure code survives. It
// needs the `saved` that QEL_CHANGE_ENTER declares.
#define QEL_PROCEED(call) \
  do {                    \
    errno = saved;        \
    return call;          \
  } while (0)

// The *at forms follow the last component unless told not to.
inline Last at_last(int flags) { return (flags & AT_SYMLINK_NOFOLLOW) ? Last::kName : Last::kFollow; }
// Pairs with at_last on the same bit: flags 0 gives Follow::kYes and Last::kFollow,
// AT_SYMLINK_NOFOLLOW gives Follow::kNo and Last::kName. Change both together, or the two
// arguments will disagree about which file is meant. linkat has the opposite default and does not
// use them.
inline Follow at_follow(int flags) { return (flags & AT_SYMLINK_NOFOLLOW) ? Follow::kNo : Follow::kYes; }

// The *at calls with AT_EMPTY_PATH and an empty path act on the descriptor.
inline bool on_descriptor(const char* path, int flags) {
  path = opaque(path);
  // An unreadable name is left to the name's own road, which refuses it.
  if (marker_is_set() && unreadable_text(path)) return false;
  // Null is ruled out before the first byte is read. An empty name with AT_EMPTY_PATH gives true;
  // an empty name without the flag, or "a" with it, gives false and the call is judged by name.
  return path != nullptr && path[0] == '\0' && (flags & AT_EMPTY_PATH);
}

extern "C" {

QEL_API int mkdir(const char* path, mode_t mode) {
  QEL_CHANGE_ENTER(mkdir);
  // The lambda has to use the p it is handed, not path, because the helper chooses the name the
  // real call gets. The true argument is passed by mkdir, mkdirat and rmdir alone. No namespace
  // note follows: mkdir fails on a name that exists, so it cannot change where an existing name
  // leads.
  return change_path("mkdir", AT_FDCWD, path, Follow::kNo, true, Last::kName, saved,
                     [&](int, const char* p) { return next(p, mode); });
}

QEL_API int mkdirat(int dirfd, const char* path, mode_t mode) {
  QEL_CHANGE_ENTER(mkdirat);
  // The descriptor and the name handed to the lambda belong together, so both replace the caller's
  // dirfd and path.
  return change_path("mkdirat", dirfd, path, Follow::kNo, true, Last::kName, saved,
                     [&](int fd, const char* p) { return next(fd, p, mode); });
}

QEL_API int rmdir(const char* path) {
  QEL_CHANGE_ENTER(rmdir);
  // The removal runs inside change_path, so the note is made only once the name is really gone.
  return after_namespace_change(change_path("rmdir", AT_FDCWD, path, Follow::kNo, true, Last::kName, saved,
                                            [&](int, const char* p) { return next(p); }));
}

QEL_API int unlink(const char* path) {
  QEL_CHANGE_ENTER(unlink);
  // Follow::kNo with Last::kName, since unlink removes a symbolic link itself and never the file
  // it leads to.
  return after_namespace_change(change_path("unlink", AT_FDCWD, path, Follow::kNo, false, Last::kName, saved,
                                            [&](int, const char* p) { return next(p); }));
}

QEL_API int unlinkat(int dirfd, const char* path, int flags) {
  QEL_CHANGE_ENTER(unlinkat);
  // The flags are captured unchanged, so AT_REMOVEDIR still makes the real call remove a
  // directory.
  return after_namespace_change(change_path("unlinkat", dirfd, path, Follow::kNo, false, Last::kName, saved,
                                            [&](int fd, const char* p) { return next(fd, p, flags); }));
}

QEL_API int remove(const char* path) {
  QEL_CHANGE_ENTER(remove);
  return after_namespace_change(change_path("remove", AT_FDCWD, path, Follow::kNo, false, Last::kName, saved,
                                            [&](int, const char* p) { return next(p); }));
}

QEL_API int symlink(const char* target, const char* path) {
  QEL_CHANGE_ENTER(symlink);
  // Only the name being created is judged. The target is just text stored in the link, need not
  // exist, and is passed on as given.
  return after_namespace_change(change_path("symlink", AT_FDCWD, path, Follow::kNo, false, Last::kName, saved,
                                            [&](int, const char* p) { return next(target, p); }));
}

QEL_API int symlinkat(const char* target, int dirfd, const char* path) {
  QEL_CHANGE_ENTER(symlinkat);
  return after_namespace_change(change_path("symlinkat", dirfd, path, Follow::kNo, false, Last::kName, saved,
                                            [&](int fd, const char* p) { return next(target, fd, p); }));
}

// A new name for a file is a change of that file too: a hard link to a
// blocked or read-only file would otherwise be an unprotected alias of it.
QEL_API int link(const char* from, const char* to) {
  QEL_CHANGE_ENTER(link);
  // On Linux link() does not follow a symbolic link given as the source, hence Follow::kNo for it.
  return after_namespace_change(change_two("link", AT_FDCWD, from, Follow::kNo, AT_FDCWD, to, saved,
                                           [&](int, const char* a, int, const char* b) { return next(a, b); }));
}

QEL_API int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  QEL_CHANGE_ENTER(linkat);
  // With an empty source name the file to be linked is fromfd itself, so the source is judged by
  // descriptor and only the new name by path. A refusal of either returns before the real call,
  // and a refused descriptor ends the test without looking at the destination.
  if (on_descriptor(from, flags)) {
    if (!allow_fd("linkat", fromfd) || !allow_path("linkat", tofd, to, Follow::kNo, false)) return -1;
    QEL_PROCEED(after_namespace_change(next(fromfd, from, tofd, to, flags)));
  }
  // linkat follows a source link only when asked, the reverse of the other *at calls: flags 0
  // gives Follow::kNo, AT_SYMLINK_FOLLOW gives Follow::kYes.
  Follow follow = (flags & AT_SYMLINK_FOLLOW) ? Follow::kYes : Follow::kNo;
  return after_namespace_change(
      change_two("linkat", fromfd, from, follow, tofd, to, saved, [&](int fd1, const char* a, int fd2, const char* b) {
        // A held source name is the file the link was judged to lead to.
        int f = a == from ? flags : flags & ~AT_SYMLINK_FOLLOW;
        // The test on `a` compares pointers, not text. The caller's own pointer keeps every flag;
        // a name supplied by change_two loses just AT_SYMLINK_FOLLOW, so AT_SYMLINK_FOLLOW |
        // AT_EMPTY_PATH becomes AT_EMPTY_PATH.
        return next(fd1, a, fd2, b, f);
      }));
}

QEL_API int rename(const char* from, const char* to) {
  QEL_CHANGE_ENTER(rename);
  // Both ends are judged, because a rename takes the old name away and can replace a file already
  // at the new one.
  return after_namespace_change(change_two("rename", AT_FDCWD, from, Follow::kNo, AT_FDCWD, to, saved,
                                           [&](int, const char* a, int, const char* b) { return next(a, b); }));
}

QEL_API int renameat(int fromfd, const char* from, int tofd, const char* to) {
  QEL_CHANGE_ENTER(renameat);
  return after_namespace_change(
      change_two("renameat", fromfd, from, Follow::kNo, tofd, to, saved,
                 [&](int fd1, const char* a, int fd2, const char* b) { return next(fd1, a, fd2, b); }));
}

QEL_API int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  QEL_CHANGE_ENTER(renameat2);
  // The flags reach the real call but not the judgement. Both names are judged whatever the flags
  // are, which also covers RENAME_EXCHANGE, where each name ends up on the other file.
  return after_namespace_change(
      change_two("renameat2", fromfd, from, Follow::kNo, tofd, to, saved,
                 [&](int fd1, const char* a, int fd2, const char* b) { return next(fd1, a, fd2, b, flags); }));
}

QEL_API int chmod(const char* path, mode_t mode) {
  QEL_CHANGE_ENTER(chmod);
  // chmod changes the file a link leads to, so the link is followed for the judgement as well.
  return change_path("chmod", AT_FDCWD, path, Follow::kYes, false, Last::kFollow, saved,
                     [&](int, const char* p) { return next(p, mode); });
}

QEL_API int fchmod(int fd, mode_t mode) {
  QEL_CHANGE_ENTER(fchmod);
  // A refusal returns at once without restoring errno, so the caller sees the refusal's own code.
  // Only the permitted way out goes through QEL_PROCEED. The other descriptor hooks follow the
  // same pattern.
  if (!allow_fd("fchmod", fd)) return -1;
  QEL_PROCEED(next(fd, mode));
}

QEL_API int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  QEL_CHANGE_ENTER(fchmodat);
  if (on_descriptor(path, flags)) {
    // Here dirfd is the file to be changed, not a directory to start from.
    if (!allow_fd("fchmodat", dirfd)) return -1;
    QEL_PROCEED(next(dirfd, path, mode, flags));
  }
  // The same flags decide what is judged, through at_follow and at_last, and what the real call
  // changes, so both mean the same file.
  return change_path("fchmodat", dirfd, path, at_follow(flags), false, at_last(flags), saved,
                     [&](int fd, const char* p) { return next(fd, p, mode, flags); });
}

QEL_API int chown(const char* path, uid_t uid, gid_t gid) {
  QEL_CHANGE_ENTER(chown);
  return change_path("chown", AT_FDCWD, path, Follow::kYes, false, Last::kFollow, saved,
                     [&](int, const char* p) { return next(p, uid, gid); });
}

QEL_API int lchown(const char* path, uid_t uid, gid_t gid) {
  QEL_CHANGE_ENTER(lchown);
  // lchown changes the owner of a link itself, so unlike chown it must not judge the file behind
  // the link.
  return change_path("lchown", AT_FDCWD, path, Follow::kNo, false, Last::kName, saved,
                     [&](int, const char* p) { return next(p, uid, gid); });
}

QEL_API int fchown(int fd, uid_t uid, gid_t gid) {
  QEL_CHANGE_ENTER(fchown);
  if (!allow_fd("fchown", fd)) return -1;
  QEL_PROCEED(next(fd, uid, gid));
}

QEL_API int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
  QEL_CHANGE_ENTER(fchownat);
  if (on_descriptor(path, flags)) {
    if (!allow_fd("fchownat", dirfd)) return -1;
    QEL_PROCEED(next(dirfd, path, uid, gid, flags));
  }
  return change_path("fchownat", dirfd, path, at_follow(flags), false, at_last(flags), saved,
                     [&](int fd, const char* p) { return next(fd, p, uid, gid, flags); });
}

// truncate and truncate64 are one function under two names: both are judged
// in every mode.
QEL_API int truncate(const char* path, off_t len) {
  QEL_CHANGE_ENTER(truncate);
  // The trailing true is what asks for judgement in every mode; the change_path calls outside the
  // truncate pair leave it out.
  return change_path("truncate", AT_FDCWD, path, Follow::kYes, false, Last::kFollow, saved,
                     [&](int, const char* p) { return next(p, len); }, true);
}

QEL_API int truncate64(const char* path, off64_t len) {
  QEL_CHANGE_ENTER(truncate64);
  return change_path("truncate64", AT_FDCWD, path, Follow::kYes, false, Last::kFollow, saved,
                     [&](int, const char* p) { return next(p, len); }, true);
}

QEL_API int ftruncate(int fd, off_t len) {
  QEL_CHANGE_ENTER(ftruncate);
  // The third argument plays the same part for descriptors as the trailing true in truncate, so
  // shortening a file is treated alike by name and by descriptor.
  if (!allow_fd("ftruncate", fd, true)) return -1;
  QEL_PROCEED(next(fd, len));
}

QEL_API int ftruncate64(int fd, off64_t len) {
  QEL_CHANGE_ENTER(ftruncate64);
  if (!allow_fd("ftruncate64", fd, true)) return -1;
  QEL_PROCEED(next(fd, len));
}

QEL_API int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  // Written out instead of QEL_CHANGE_ENTER because the real function is looked up in two ways.
  // errno is still saved first, before logging or lookup can alter it.
  int saved = errno;
  QEL_HOOK_ENTER("setxattr");
  auto fn = ensure_native(_C_setxattr, "setxattr");
  // The usual lookup is only the fallback when ensure_native yields nothing.
  if (fn == nullptr) fn = hook_next<decltype(&setxattr)>(Next::setxattr);
  // With no function to forward to, the hook fails before anything is judged or changed.
  if (fn == nullptr) return -1;
  return change_path("setxattr", AT_FDCWD, path, Follow::kYes, false, Last::kFollow, saved,
                     [&](int, const char* p) { return fn(p, name, value, size, flags); });
}

QEL_API int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  QEL_CHANGE_ENTER(lsetxattr);
  return change_path("lsetxattr", AT_FDCWD, path, Follow::kNo, false, Last::kName, saved,
                     [&](int, const char* p) { return next(p, name, value, size, flags); });
}

QEL_API int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  QEL_CHANGE_ENTER(fsetxattr);
  if (!allow_fd("fsetxattr", fd)) return -1;
  QEL_PROCEED(next(fd, name, value, size, flags));
}

QEL_API int removexattr(const char* path, const char* name) {
  int saved = errno;
  QEL_HOOK_ENTER("removexattr");
  // Same two-step lookup as in setxattr, so the lambda below calls fn and there is no `next` here.
  auto fn = ensure_native(_C_removexattr, "removexattr");
  if (fn == nullptr) fn = hook_next<decltype(&removexattr)>(Next::removexattr);
  if (fn == nullptr) return -1;
  return change_path("removexattr", AT_FDCWD, path, Follow::kYes, false, Last::kFollow, saved,
                     [&](int, const char* p) { return fn(p, name); });
}

QEL_API int lremovexattr(const char* path, const char* name) {
  QEL_CHANGE_ENTER(lremovexattr);
  return change_path("lremovexattr", AT_FDCWD, path, Follow::kNo, false, Last::kName, saved,
                     [&](int, const char* p) { return next(p, name); });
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
  // The null test is needed beside on_descriptor, which answers false for null and would send the
  // call down the by-name road.
  if (path == nullptr || on_descriptor(path, flags)) {
    if (!allow_fd("utimensat", dirfd)) return -1;
    QEL_PROCEED(next(dirfd, path, times, flags));
  }
  return change_path("utimensat", dirfd, path, at_follow(flags), false, at_last(flags), saved,
                     [&](int fd, const char* p) { return next(fd, p, times, flags); });
}

QEL_API int futimens(int fd, const struct timespec times[2]) {
  QEL_CHANGE_ENTER(futimens);
  if (!allow_fd("futimens", fd)) return -1;
  QEL_PROCEED(next(fd, times));
}

QEL_API int utime(const char* path, const struct utimbuf* times) {
  QEL_CHANGE_ENTER(utime);
  // The times are not part of the judgement: a null pointer, which means the current time, is
  // judged like explicit times.
  return change_path("utime", AT_FDCWD, path, Follow::kYes, false, Last::kFollow, saved,
                     [&](int, const char* p) { return next(p, times); });
}

QEL_API int utimes(const char* path, const struct timeval times[2]) {
  QEL_CHANGE_ENTER(utimes);
  return change_path("utimes", AT_FDCWD, path, Follow::kYes, false, Last::kFollow, saved,
                     [&](int, const char* p) { return next(p, times); });
}

QEL_API int lutimes(const char* path, const struct timeval times[2]) {
  QEL_CHANGE_ENTER(lutimes);
  return change_path("lutimes", AT_FDCWD, path, Follow::kNo, false, Last::kName, saved,
                     [&](int, const char* p) { return next(p, times); });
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
  // There is no flags parameter, so an empty name has no special meaning here and is judged as a
  // name; only null selects the descriptor.
  if (path == nullptr) {
    if (!allow_fd("futimesat", dirfd)) return -1;
    QEL_PROCEED(next(dirfd, path, times));
  }
  return change_path("futimesat", dirfd, path, Follow::kYes, false, Last::kFollow, saved,
                     [&](int fd, const char* p) { return next(fd, p, times); });
}

// Only the requests that set an inode's flags (immutable, append-only and
// the like, as chattr does) change the file; every other request passes
// through at the cost of one comparison.
QEL_API int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  // The argument is taken as a pointer whatever the request is, and it is handed on without being
  // read. The check below depends on fd and request alone.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  QEL_CHANGE_ENTER(ioctl);
  // The request number encodes the size of its argument, so the 32-bit form of SETFLAGS can differ
  // from the native one and has to be listed separately. FS_IOC_FSSETXATTR sets inode flags
  // through a structure instead of a plain flag word.
  if (request == FS_IOC_SETFLAGS || request == FS_IOC32_SETFLAGS || request == FS_IOC_FSSETXATTR) {
    if (!allow_fd("ioctl", fd)) return -1;
  }
  // Judged and unjudged requests share this exit, so errno is back to the caller's value in both
  // cases before the real call.
  QEL_PROCEED(next(fd, request, arg));
}

}  // extern "C"
