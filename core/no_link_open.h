// Opening a name with no symbolic link anywhere on the way, so that a call
// judged on a resolved path is carried out on that very path: a link that
// another process puts in the way makes the open fail with ELOOP instead of
// leading it elsewhere.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include "core/raw_syscall.h"

namespace qel {

// Opens (dirfd, path) with `flags` and `mode` as openat would, except that
// no component may be a symbolic link (nor a procfs link): openat2 with
// RESOLVE_NO_SYMLINKS, or, where openat2 is refused, a walk of the
// components with O_NOFOLLOW. The flags are used as given (add O_CLOEXEC
// yourself). Returns the new descriptor, or -errno: -ELOOP when a link was
// met on the way. Async-signal-safe; errno is left unchanged.
int open_no_links(int dirfd, const char* path, int flags, mode_t mode);

// The same open by openat2 alone, for a caller with another road of its
// own: -ENOSYS where openat2 is refused (never the component walk). Unlike
// open_no_links, errno may change when the open fails: the caller, which
// sets errno itself on every return, saves it once for both.
int open_no_links_direct(int dirfd, const char* path, int flags, mode_t mode);

// Set once openat2 answered ENOSYS (an old kernel or a filter): later opens
// take the component walk or the caller's own road. Atomic (relaxed).
extern int g_no_openat2;

// open_no_links_direct made in place, with no call of its own (see
// core/raw_syscall.h). errno is left unchanged.
inline int open_no_links_in_place(int dirfd, const char* path, int flags, mode_t mode = 0) {
  if (__atomic_load_n(&g_no_openat2, __ATOMIC_RELAXED) != 0) return -ENOSYS;
  // openat2 refuses a mode when nothing is created, where openat ignores it.
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  struct open_how how = {static_cast<uint64_t>(static_cast<unsigned>(flags)), creates ? (mode & 07777u) : 0u,
                         RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS};
  long fd = raw_syscall4(SYS_openat2, dirfd, reinterpret_cast<long>(path), reinterpret_cast<long>(&how),
                         sizeof how);
  if (fd == -ENOSYS) __atomic_store_n(&g_no_openat2, 1, __ATOMIC_RELAXED);
  return static_cast<int>(fd);
}

// Opens the directory that holds the last component of (dirfd, path) as an
// O_PATH | O_DIRECTORY | O_CLOEXEC descriptor, with no link on the way, and
// points *last at that component inside path (trailing slashes included),
// for a change performed as an *at call relative to it. A path without a
// separator gives dirfd's own directory. Returns the descriptor (the caller
// closes it) or -errno; errno is left unchanged.
int open_parent_no_links(int dirfd, const char* path, const char** last);

// Test hook: makes open_no_links take the component walk (true) or openat2
// where available (false), as if openat2 were refused.
void no_link_open_force_walk(bool walk);

}  // namespace qel
