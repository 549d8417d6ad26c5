// openat2 with RESOLVE_NO_SYMLINKS, and the component walk that stands in for
// it where the kernel or a seccomp filter refuses openat2.
#include "core/no_link_open.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/internal.h"

namespace qel {

constinit int g_no_openat2 = 0;

namespace {

inline bool creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

long raw_openat(int dirfd, const char* path, int flags, mode_t mode) {
  long r = syscall(SYS_openat, dirfd, path, flags, mode);
  return r >= 0 ? r : -errno;
}

void raw_close(int fd) {
  if (fd >= 0) syscall(SYS_close, fd);
}

// True when `name` in directory dirfd is a symbolic link now.
bool is_link_in(int dirfd, const char* name) {
  struct stat st;
  return syscall(SYS_newfstatat, dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Steps from directory `cur` into its component `name` without following a
// link; -ELOOP when name is a link, -ENOTDIR when it is something else.
long step_into(int cur, const char* name) {
  long fd = raw_openat(cur, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  // O_PATH | O_NOFOLLOW would open a link itself; O_DIRECTORY turns that
  // into ENOTDIR, which is told apart from a plain file here.
  if (fd == -ENOTDIR && is_link_in(cur, name)) return -ELOOP;
  return fd;
}

long walk_open(int dirfd, const char* path, int flags, mode_t mode) {
  int cur = dirfd;
  bool owned = false;
  const char* p = path;
  if (*p == '/') {
    long root = raw_openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (root < 0) return root;
    cur = static_cast<int>(root);
    owned = true;
    while (*p == '/') ++p;
  }
  char name[NAME_MAX + 1];
  long result;
  for (;;) {
    if (*p == '\0') {
      // The path named the start directory itself ("/" or "dir/" once
      // stepped into): open it as such.
      result = raw_openat(cur, ".", flags | O_NOFOLLOW, mode);
      break;
    }
    const char* end = p;
    while (*end != '\0' && *end != '/') ++end;
    size_t len = static_cast<size_t>(end - p);
    if (len > NAME_MAX) {
      result = -ENAMETOOLONG;
      break;
    }
    memcpy(name, p, len);
    name[len] = '\0';
    const char* rest = end;
    while (*rest == '/') ++rest;
    if (*end == '\0') {
      result = raw_openat(cur, name, flags | O_NOFOLLOW, mode);
      // O_PATH | O_NOFOLLOW opens a link itself: only a caller that asked
      // for O_NOFOLLOW may have that.
      if (result >= 0 && (flags & O_PATH) && !(flags & O_NOFOLLOW) && is_link_in(cur, name)) {
        raw_close(static_cast<int>(result));
        result = -ELOOP;
      }
      break;
    }
    // A component followed by a slash (the last one too, when the path ends
    // in a slash) must be a directory, reached without a link.
    long next = step_into(cur, name);
    if (next < 0) {
      result = next;
      break;
    }
    if (owned) raw_close(cur);
    cur = static_cast<int>(next);
    owned = true;
    p = rest;
  }
  if (owned) raw_close(cur);
  return result;
}

}  // namespace

void no_link_open_force_walk(bool walk) { __atomic_store_n(&g_no_openat2, walk ? 1 : 0, __ATOMIC_RELAXED); }

int open_no_links_direct(int dirfd, const char* path, int flags, mode_t mode) {
  if (__atomic_load_n(&g_no_openat2, __ATOMIC_RELAXED) != 0) return -ENOSYS;
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
  how.mode = creates(flags) ? (mode & 07777) : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  int err = errno;
  if (err == ENOSYS) __atomic_store_n(&g_no_openat2, 1, __ATOMIC_RELAXED);
  return -err;
}

int open_no_links(int dirfd, const char* path, int flags, mode_t mode) {
  ErrnoSaver keep;
  if (path == nullptr) return -EFAULT;
  if (path[0] == '\0') return -ENOENT;
  if (__atomic_load_n(&g_no_openat2, __ATOMIC_RELAXED) == 0) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
    // openat2 refuses a mode when nothing is created, and bits beyond the
    // permission ones, where openat ignores both.
    how.mode = creates(flags) ? (mode & 07777) : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int err = errno;
    if (err == ENOSYS) __atomic_store_n(&g_no_openat2, 1, __ATOMIC_RELAXED);
    // EINVAL: flag bits openat would ignore; EPERM and E2BIG: a filter that
    // refuses openat2 by answering so. The walk gives the kernel's own
    // answer in each of these cases.
    if (err != ENOSYS && err != EINVAL && err != EPERM && err != E2BIG) return -err;
  }
  return static_cast<int>(walk_open(dirfd, path, flags, mode));
}

int open_parent_no_links(int dirfd, const char* path, const char** last) {
  ErrnoSaver keep;
  if (path == nullptr) return -EFAULT;
  // The last component begins after the last slash that is followed by
  // something other than slashes.
  size_t n = strlen(path);
  size_t end = n;
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (end == 0) {
    // "/" or only slashes: the root itself.
    *last = ".";
    return open_no_links(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  }
  *last = path + start;
  if (start == 0) return open_no_links(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  char dir[kPathBuf];
  if (start >= sizeof dir) return -ENAMETOOLONG;
  memcpy(dir, path, start);
  dir[start] = '\0';
  return open_no_links(dirfd, dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

}  // namespace qel
