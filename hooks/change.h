// The judgement every file-change interposer makes before its real call:
// by name, by descriptor, or by the *at form's pair.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>

#include "engine/file_internal.h"
#include "engine/reentrant.h"
#include "hooks/hook.h"
#include "hooks/perform.h"

namespace qel {

// When the change applies at all: after start-up, outside serverless-function
// mode (unless every_mode), and for a path that was given.
inline bool judging(bool every_mode = false) {
  if (!may_judge()) {
    return false;
  }
  return every_mode || !qellib_is_fnwarden();
}

// True when a call that interrupted our own work on this thread (a signal
// handler) is judged, by the allocation-free decisions: after start-up,
// outside serverless-function mode unless every_mode.
inline bool judging_reentered(bool every_mode = false) {
  return reentered() && (every_mode || !qellib_is_fnwarden());
}

// True when such a call may go on; false with errno EPERM.
inline bool allow_reentered(int verdict) {
  if (verdict != kVerdictDeny) return true;
  errno = EPERM;
  return false;
}

// True when the call may go on; false with errno EPERM.
inline bool allow_path(const char* action, int dirfd, const char* path, Follow follow, bool directory,
                       bool every_mode = false) {
  path = opaque(path);
  if (refuse_unreadable(path)) return false;
  if (path != nullptr && judging_reentered(every_mode))
    return allow_reentered(reentrant_change_verdict(action, dirfd, path, follow, directory));
  if (path == nullptr || !judging(every_mode)) return true;
  JudgingScope scope;
  if (decide_change(action, dirfd, path, follow, directory) != kVerdictDeny) return true;
  errno = EPERM;
  return false;
}

inline bool allow_fd(const char* action, int fd, bool every_mode = false) {
  if (judging_reentered(every_mode)) return allow_reentered(reentrant_change_fd_verdict(action, fd));
  if (!judging(every_mode)) return true;
  JudgingScope scope;
  if (decide_change_fd(action, fd) != kVerdictDeny) return true;
  errno = EPERM;
  return false;
}

// The *at calls with AT_EMPTY_PATH and an empty path act on the descriptor.
inline bool allow_at(const char* action, int dirfd, const char* path, int flags,
                     bool follows_by_default = true) {
  path = opaque(path);
  if (refuse_unreadable(path)) return false;
  if (path != nullptr && path[0] == '\0' && (flags & AT_EMPTY_PATH)) return allow_fd(action, dirfd);
  Follow f = follows_by_default && !(flags & AT_SYMLINK_NOFOLLOW) ? Follow::kYes : Follow::kNo;
  return allow_path(action, dirfd, path, f, false);
}

// What a change by name does with its last component: acts on the name
// itself (removal, creation, renaming, the l* forms), or follows it to the
// file it leads to (chmod, truncate, the time stamps).
enum class Last { kName, kFollow };

// Judges a change of (dirfd, path) and carries it out with act(dirfd, path)
// on the name it was judged on, held fast (see PinnedName), or by the
// caller's own name where that cannot be done. Returns act's result, or -1
// with errno EPERM when refused (ELOOP when the name kept changing). errno
// is `saved` when act runs.
template <typename Act>
int change_path(const char* action, int dirfd, const char* path, Follow follow, bool directory, Last last,
                int saved, Act act, bool every_mode = false) {
  path = opaque(path);
  if (refuse_unreadable(path)) return -1;
  // From a signal handler inside our own work: the allocation-free decision.
  const bool inside = path != nullptr && judging_reentered(every_mode);
  if (path == nullptr || (!inside && !judging(every_mode))) {
    errno = saved;
    return act(dirfd, path);
  }
  auto decide = [&](JudgedPath* w) {
    JudgingScope scope;
    return inside ? reentrant_change_verdict(action, dirfd, path, follow, directory, w)
                  : decide_change(action, dirfd, path, follow, directory, w);
  };
  JudgedPath where;
  if (decide(&where) == kVerdictDeny) {
    errno = EPERM;
    return -1;
  }
  if (!where.by_text) {
    errno = saved;
    return act(dirfd, path);
  }
  bool by_name = false;
  long r = carry_out(
      &where, decide,
      [&](const char* text) -> long {
        PinnedName pin;
        long p = pin_name(text, last == Last::kFollow, &pin);
        if (p == -ENOSYS) {
          by_name = true;
          return 0;
        }
        if (p < 0) return p;
        errno = saved;
        int rc = act(AT_FDCWD, pin.text);
        return rc < 0 ? -errno : rc;
      });
  if (by_name) {
    errno = saved;
    return act(dirfd, path);
  }
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  errno = saved;
  return static_cast<int>(r);
}

// The same for a change of two names (rename, link): both are judged, and
// both held fast for act(fd1, path1, fd2, path2).
template <typename Act>
int change_two(const char* action, int fromfd, const char* from, Follow from_follow, int tofd, const char* to,
               int saved, Act act) {
  from = opaque(from);
  to = opaque(to);
  if (refuse_unreadable(from) || refuse_unreadable(to)) return -1;
  // From a signal handler inside our own work: the allocation-free decision.
  const bool inside = from != nullptr && to != nullptr && judging_reentered();
  if (from == nullptr || to == nullptr || (!inside && !judging())) {
    errno = saved;
    return act(fromfd, from, tofd, to);
  }
  auto decide = [&](int fd, const char* name, Follow follow, JudgedPath* w) {
    return inside ? reentrant_change_verdict(action, fd, name, follow, false, w)
                  : decide_change(action, fd, name, follow, false, w);
  };
  JudgedPath w1, w2;
  for (int round = 0;; ++round) {
    {
      JudgingScope scope;
      if (decide(fromfd, from, from_follow, &w1) == kVerdictDeny || decide(tofd, to, Follow::kNo, &w2) == kVerdictDeny) {
        errno = EPERM;
        return -1;
      }
    }
    if (!w1.by_text || !w2.by_text) break;
    PinnedName p1, p2;
    long a = pin_name(w1.text, false, &p1);
    long b = a < 0 ? a : pin_name(w2.text, false, &p2);
    if (a == -ENOSYS || b == -ENOSYS) break;
    if (a == -ELOOP || b == -ELOOP) {
      // A link appeared in the way: judge both names again, unless the name
      // could not be resolved and its directory is still missing.
      const JudgedPath& w = a == -ELOOP ? w1 : w2;
      long u = w.resolved ? -ELOOP : unresolved_outcome(w.text);
      if (u != -ELOOP) {
        errno = static_cast<int>(-u);
        return -1;
      }
      if (round == kMaxRejudge) {
        errno = ELOOP;
        return -1;
      }
      continue;
    }
    if (a < 0 || b < 0) {
      errno = static_cast<int>(a < 0 ? -a : -b);
      return -1;
    }
    errno = saved;
    return act(AT_FDCWD, p1.text, AT_FDCWD, p2.text);
  }
  errno = saved;
  return act(fromfd, from, tofd, to);
}

// True when a bind may create its socket file (only binds to a UNIX path
// create one); false with errno EPERM.
bool allow_unix_bind(const struct sockaddr* addr, socklen_t len);

// Verdict on the open actions a posix_spawn child will perform, judged as
// the spawn starts; by the allocation-free decisions when `allocation_free`
// (a child sharing its parent's memory) or from a signal handler inside our
// own work.
int spawn_actions_verdict(const posix_spawn_file_actions_t* fa, bool allocation_free);

}  // namespace qel
