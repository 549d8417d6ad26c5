// The allocation-free decisions of calls that interrupted the library's own
// work on their thread.
#include "engine/reentrant.h"

#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/locks.h"
#include "engine/exec_internal.h"
#include "policy/state.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/policy.h"

namespace qel {
namespace {

// Access to the policy state for the scope, without waiting on this
// thread's own locks: the lock is taken when free (or freed soon), and the
// state is read as it is when this thread already holds the lock for a
// check it interrupted (the state does not change under a check). Not
// readable when this thread interrupted a reload, or when another thread
// keeps the lock (it may be waiting for a lock this thread holds).
class PolicyView {
 public:
  PolicyView() {
    if (policy_lock_held_by_me()) {
      readable_ = !policy_state_rebuilding();
      return;
    }
    taken_ = policy_lock_try_bounded();
    readable_ = taken_;
  }
  ~PolicyView() {
    if (taken_) qellib_policy_unlock();
  }
  PolicyView(const PolicyView&) = delete;
  PolicyView& operator=(const PolicyView&) = delete;
  bool readable() const { return readable_; }

 private:
  bool taken_ = false;
  bool readable_ = false;
};

// Keeps the active package name that an interrupted check may be about to
// report: the one-policy judgements below set it.
class KeepPackageName {
 public:
  KeepPackageName() : saved_(qellib_get_act_package_name()) {}
  ~KeepPackageName() { qellib_set_act_package_name(saved_); }
  KeepPackageName(const KeepPackageName&) = delete;
  KeepPackageName& operator=(const KeepPackageName&) = delete;

 private:
  const char* saved_;
};

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// What (dirfd, given) names, into out (kPathBuf bytes): an existing file is
// found by the kernel itself (an O_PATH descriptor and its /proc link, no
// name walk of ours), anything else by the ordinary resolution of its
// directory. False when no absolute form could be had.
bool resolve_quiet(int dirfd, const char* given, Follow follow, char* out) {
  int flags = O_PATH | O_CLOEXEC | (follow == Follow::kNo ? O_NOFOLLOW : 0);
  int fd = static_cast<int>(syscall(SYS_openat, dirfd, given, flags));
  if (fd >= 0) {
    bool ok = fd_path(fd, out, kPathBuf) && out[0] == '/';
    syscall(SYS_close, fd);
    if (ok) return true;
  }
  return resolve_at(dirfd, given, follow, out, kPathBuf);
}

// True when a write of `resolved` is refused before any policy is read: the
// runtime directory, and the function enforcer's own directory.
bool protected_write(const char* resolved) {
  if (is_runtime_path(resolved)) return true;
  if (!qellib_is_fnwarden()) return false;
  const char* dir = qellib_get_fnwarden_dirpath();
  return dir != nullptr && is_under_dir(resolved, dir);
}

// Blocked and (when `writes`) read-only files for `resolved` (named
// `given`), each finding reported by the allocation-free alert; the caller
// has a readable view.
int judge_file(const char* category, const char* action, const char* resolved, const char* given, bool writes) {
  if (!qellib_runtime_protection_on()) return kVerdictAllow;
  KeepPackageName keep;
  const uint32_t ctl = pstate().controls_flag;
  const char* process = qellib_get_procname();
  int v = kVerdictAllow;
  for_each_enabled_policy(pstate().policies, [&](qellib_policy* p) {
    if (ctl & CTL_BLOCK_FILES) {
      int b = qellib_check_block_file_aux(p, resolved, given, given);
      if (b != kVerdictAllow) {
        int control = qellib_get_act_package_name() != nullptr ? QELLIB_CONTROL_BLOCK_FILES_PACKAGE
                                                               : QELLIB_CONTROL_BLOCK_FILES;
        vfork_alert(p, category, action, resolved, process, nullptr, b, QELLIB_REASON_BLOCKED_FILE, control);
        if (b == kVerdictDeny) v = kVerdictDeny;
      }
    }
    if (writes && (ctl & CTL_READONLY_FILES) && p->n_readonly_files != 0) {
      int r = qellib_check_allow_file_aux(p, resolved);
      // Rules naming "/proc/self/..." still apply to the unresolved name.
      if (r == kVerdictAllow && starts_with(given, "/proc/")) r = qellib_check_allow_file_aux(p, given);
      if (r != kVerdictAllow) {
        vfork_alert(p, category, action, resolved, process, nullptr, r, QELLIB_REASON_BLOCKED_FILE,
                    QELLIB_CONTROL_READONLY_FILES);
        if (r == kVerdictDeny) v = kVerdictDeny;
      }
    }
  });
  return v;
}

int judge_resolved(const char* category, const char* action, const char* resolved, const char* given,
                   bool writes) {
  // Writes under the runtime directory: always refused, never reported.
  if (writes && protected_write(resolved)) return kVerdictDeny;
  PolicyView view;
  if (!view.readable()) {
    vfork_log(action, ": policy state not readable from here, refused: ", resolved);
    return kVerdictDeny;
  }
  return judge_file(category, action, resolved, given, writes);
}

}  // namespace

int reentrant_open_write_verdict(const char* action, int dirfd, const char* given, int flags,
                                 JudgedPath* where) {
  if (where != nullptr) where->by_text = false;
  if (given == nullptr) return kVerdictAllow;
  bool excl = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  Follow follow = (flags & O_NOFOLLOW) || excl ? Follow::kNo : Follow::kYes;
  char resolved[kPathBuf];
  bool ok = resolve_quiet(dirfd, given, follow, resolved);
  if (where != nullptr) {
    judged_path_set(where, given, resolved);
    where->resolved = ok;
  }
  return judge_resolved("file", action, resolved, given, true);
}

int reentrant_read_fd_verdict(const char* action, int fd, const char* given) {
  char file[kPathBuf];
  // Pipes, sockets and anonymous files have no name to judge.
  if (!fd_path(fd, file, sizeof file) || file[0] != '/') return kVerdictAllow;
  // procfs is not judged, but only when the open really reached it.
  if ((starts_with(given, "/proc/") || starts_with(file, "/proc/")) && fd_on_procfs(fd)) return kVerdictAllow;
  return judge_resolved("file", action, file, given, false);
}

int reentrant_name_read_verdict(const char* action, int dirfd, const char* given, Follow follow) {
  if (given == nullptr || given[0] == '\0') return kVerdictAllow;
  char resolved[kPathBuf];
  resolve_quiet(dirfd, given, follow, resolved);
  if (is_runtime_path(resolved)) return kVerdictAllow;
  return judge_resolved("file", action, resolved, given, false);
}

int reentrant_change_verdict(const char* action, int dirfd, const char* given, Follow follow, bool directory,
                             JudgedPath* where) {
  if (where != nullptr) where->by_text = false;
  if (given == nullptr) return kVerdictAllow;
  char resolved[kPathBuf];
  bool ok = resolve_quiet(dirfd, given, follow, resolved);
  if (where != nullptr) {
    judged_path_set(where, given, resolved);
    where->resolved = ok;
  }
  return judge_resolved(directory ? "dir" : "file", action, resolved, given, true);
}

int reentrant_change_fd_verdict(const char* action, int fd) {
  char file[kPathBuf];
  if (!fd_path(fd, file, sizeof file) || file[0] != '/') return kVerdictAllow;
  if (is_runtime_path(file)) return kVerdictDeny;
  if (starts_with(file, "/proc/") && fd_on_procfs(fd)) return kVerdictAllow;
  return judge_resolved("file", action, file, file, true);
}

int reentrant_exec_verdict(const char* name, const char* epath, const char* invoked, char* const* argv) {
  if (epath == nullptr || qellib_is_profile()) return kVerdictAllow;
  PolicyView view;
  if (!view.readable()) {
    vfork_log(name, ": policy state not readable from here, refused: ", epath);
    return kVerdictDeny;
  }
  return exec_restricted_decision(name, epath, invoked, argv);
}

}  // namespace qel
