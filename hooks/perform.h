// Carrying out a call that was judged by name on the text it was judged on,
// with no link on the way; a link that appeared there meanwhile makes the
// call judged again (see engine/file_internal.h, JudgedPath).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/internal.h"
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

}  // namespace qel
