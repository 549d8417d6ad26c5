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
  if (path != nullptr && path[0] == '\0' && (flags & AT_EMPTY_PATH)) return allow_fd(action, dirfd);
  Follow f = follows_by_default && !(flags & AT_SYMLINK_NOFOLLOW) ? Follow::kYes : Follow::kNo;
  return allow_path(action, dirfd, path, f, false);
}

// True when a bind may create its socket file (only binds to a UNIX path
// create one); false with errno EPERM.
bool allow_unix_bind(const struct sockaddr* addr, socklen_t len);

// Verdict on the open actions a posix_spawn child will perform, judged as
// the spawn starts.
int spawn_actions_verdict(const posix_spawn_file_actions_t* fa);

}  // namespace qel
