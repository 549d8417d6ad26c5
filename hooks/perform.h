// Carrying out a call that was judged by name on the text it was judged on,
// with no link on the way; a link that appeared there meanwhile makes the
// call judged again (see engine/file_internal.h, JudgedPath).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/internal.h"
#include "core/no_link_open.h"
#include "engine/file_internal.h"

namespace qel {

// The error the kernel gives a name whose directory part cannot be
// reached when links are followed: a text that could not be resolved met a
// link on the way, and the caller is owed the answer its own name gets.
// Returns -errno, or -ELOOP when the directory is there after all.
inline long unresolved_outcome(const char* text) {
  char dir[kPathBuf];
  const char* slash = strrchr(text, '/');
  if (slash == nullptr || slash == text) return -ELOOP;
  size_t n = static_cast<size_t>(slash - text);
  if (n >= sizeof dir) return -ENAMETOOLONG;
  memcpy(dir, text, n);
  dir[n] = '\0';
  struct stat st;
  if (syscall(SYS_newfstatat, AT_FDCWD, dir, &st, 0) != 0) return -errno;
  return S_ISDIR(st.st_mode) ? -ELOOP : -ENOTDIR;
}

// Runs act(text) on where->text (which the caller judged and found by_text)
// until it returns anything but -ELOOP; after an ELOOP, judge(JudgedPath*)
// judges the name again. Returns act's result (>= 0 or -errno), -EPERM when
// the new judgement refuses, or -ELOOP when the name keeps changing, or
// stays a name with a link in it (O_NOFOLLOW on a link). errno is left as
// it was.
template <typename Judge, typename Act>
long carry_out(JudgedPath* where, Judge judge, Act act) {
  ErrnoSaver keep;
  JudgedPath again;
  JudgedPath* now = where;
  JudgedPath* next = &again;
  for (int round = 0;; ++round) {
    long r = act(now->text);
    if (r != -ELOOP) return r;
    if (judge(next) == kVerdictDeny) return -EPERM;
    if (!next->by_text || round == kMaxRejudge) return -ELOOP;
    if (strcmp(next->text, now->text) == 0) return next->resolved ? -ELOOP : unresolved_outcome(next->text);
    JudgedPath* t = now;
    now = next;
    next = t;
  }
}

// A judged name held fast for a call by name: the directory of its last
// component opened with no link on the way, and for a call that follows the
// last component the file itself (its last component may not have become a
// link). text names what the call must act on through procfs:
// "/proc/self/fd/<dir>/<last>" or "/proc/self/fd/<file>".
struct PinnedName {
  UniqueFd dir;
  UniqueFd object;
  char text[kPathBuf];
};

// True when procfs shows this process's descriptors (looked at once).
inline bool proc_fds_visible() {
  static int state;  // 0 unknown, 1 visible, 2 not; atomic (relaxed)
  int s = __atomic_load_n(&state, __ATOMIC_RELAXED);
  if (s == 0) {
    struct stat st;
    s = syscall(SYS_newfstatat, AT_FDCWD, "/proc/self/fd", &st, 0) == 0 && S_ISDIR(st.st_mode) ? 1 : 2;
    __atomic_store_n(&state, s, __ATOMIC_RELAXED);
  }
  return s == 1;
}

// Pins the judged text (see PinnedName); `object` when the call follows the
// last component. Returns 0, -ELOOP when a link is in the way (the name must
// be judged again), -ENOSYS when procfs cannot carry the pinned name (the
// call goes by the caller's name), or another -errno that is the call's own
// outcome (a missing or unreachable directory).
inline long pin_name(const char* judged, bool object, PinnedName* pin) {
  if (!proc_fds_visible()) return -ENOSYS;
  const char* last = nullptr;
  int dir = open_parent_no_links(AT_FDCWD, judged, &last);
  if (dir < 0) return dir;
  pin->dir.reset(dir);
  if (object) {
    // A trailing slash would make the kernel follow a link there: the
    // component is opened without it, as the directory it must be.
    char name[NAME_MAX + 1];
    size_t n = strcspn(last, "/");
    if (n > NAME_MAX) return -ENAMETOOLONG;
    memcpy(name, last, n);
    name[n] = '\0';
    int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last[n] == '/' ? O_DIRECTORY : 0);
    long fd = syscall(SYS_openat, dir, name, flags);
    if (fd < 0 && errno == ENOTDIR && last[n] == '/') {
      struct stat st;
      if (syscall(SYS_newfstatat, dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
    }
    if (fd >= 0) {
      pin->object.reset(static_cast<int>(fd));
      struct stat st;
      if (syscall(SYS_fstat, static_cast<int>(fd), &st) != 0) return -errno;
      if (S_ISLNK(st.st_mode)) return -ELOOP;
      return format_bounded(pin->text, sizeof pin->text, "/proc/self/fd/%ld", fd) ? 0 : -ENAMETOOLONG;
    }
    // Missing or unreachable: the call by the directory-relative name gets
    // the kernel's own answer.
  }
  return format_bounded(pin->text, sizeof pin->text, "/proc/self/fd/%d/%s", dir, last) ? 0 : -ENAMETOOLONG;
}

}  // namespace qel
