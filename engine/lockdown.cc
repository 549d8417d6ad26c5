// Drift prevention: programs that appeared or changed in the container after
// it was created may not run. The path judged is always the program's
// resolved path, so that a name built with ".." or a link cannot pass as a
// white-listed or mounted one.
#include <sys/stat.h>
#include <sys/syscall.h>

#include "core/internal.h"
#include "engine/deps.h"
#include "engine/exec_internal.h"
#include "engine/internal.h"
#include "policy/internal.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/engine.h"

namespace qel {
namespace {

// File status, following links, by the raw system call (usable in a vfork
// child: no slot to resolve, nothing allocated).
int raw_stat(const char* path, struct stat* st) {
  return static_cast<int>(syscall(SYS_stat, path, st));
}

// True for the link text of a descriptor whose file has no name any more.
bool names_deleted_file(const char* path) {
  static const char kDeleted[] = " (deleted)";
  size_t n = strlen(path);
  return n > sizeof kDeleted - 1 && strcmp(path + n - (sizeof kDeleted - 1), kDeleted) == 0;
}

}  // namespace

int lockdown_policy_verdict(qellib_policy* p, const char* path, bool quiet) {
  const char* created = g_ctx.cont_create_time;
  if (p == nullptr || !p->enabled || !p->exec_lockdown || created == nullptr || path == nullptr)
    return kVerdictAllow;
  const int pid = quiet ? 0 : current_pid();
  if (lockdown_white_listed(p, path)) {
    if (!quiet) qellib_debug("Check exec lockdown PID=%d, path '%s' was found in white list.", pid, path);
    return kVerdictAllow;
  }
  std::string_view dir;
  if (!g_ctx.boxwarden && g_ctx.target_mounts != nullptr &&
      inside_target_mount(g_ctx.target_mounts, path, &dir)) {
    if (!quiet)
      qellib_debug("Check exec lockdown PID=%d, path '%s' is inside the mount directory '%.*s'", pid,
                   path, static_cast<int>(dir.size()), dir.data());
    return block_verdict(p);
  }
  struct stat st;
  if (raw_stat(path, &st) != 0) {
    // A program run from a file that no longer has a name (a memory file,
    // or a file unlinked after it was opened) cannot be shown to predate
    // the container: it came after it.
    if (names_deleted_file(path)) {
      if (!quiet) qellib_debug("Check exec lockdown PID=%d, path '%s' names no file", pid, path);
      return block_verdict(p);
    }
    if (!quiet) qellib_debug("Check exec lockdown PID=%d stat on file '%s' failed", pid, path);
    return kVerdictAllow;
  }
  CreationTime ct = parse_creation_time(created);
  if (ct.sec == 0) {
    if (!quiet) qellib_debug("Check exec lockdown PID=%d invalid creation time '%s'", pid, created);
    return kVerdictAllow;
  }
  if (st.st_ctim.tv_sec == ct.sec && ct.usec == 0) {
    if (!quiet) qellib_debug("Check exec lockdown P=%d creation time nil microsec '%s'", pid, created);
    return kVerdictAllow;
  }
  return changed_after_creation(st.st_ctim.tv_sec, st.st_ctim.tv_nsec, ct) ? block_verdict(p)
                                                                           : kVerdictAllow;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int is_exec_lockdown_white_list(qellib_policy* policy, const char* path) {
  return lockdown_white_listed(policy, path) ? 1 : 0;
}

QEL_API qellib_policy* qellib_get_exec_lockdown_policy(int mode) {
  return find_enabled_policy(pstate().policies,
                             [&](qellib_policy* p) { return p->mode == mode && p->exec_lockdown; });
}

QEL_API int qellib_check_exec_lockdown_policy(qellib_policy* policy, const char* path) {
  return lockdown_policy_verdict(policy, path, false);
}

QEL_API int qellib_check_exec_lockdown_fn_policy(qellib_policy* policy, const char* path) {
  if (policy == nullptr || !policy->enabled || !policy->exec_lockdown || path == nullptr)
    return kVerdictAllow;
  return UTLS_match(path, "/tmp/*") == 0 ? block_verdict(policy) : kVerdictAllow;
}

QEL_API int qellib_check_exec_lockdown(const char* path, const char* process, char* command,
                                       char** digest) {
  if (path == nullptr || !qellib_is_control_flag_enabled(CTL_EXEC_LOCKDOWN)) return kVerdictAllow;
  if (qellib_get_cont_createtime() == nullptr) {
    qellib_debug("Check exec drift PID=%d path='%s' nil cont_createtime\n", current_pid(), path);
    return kVerdictAllow;
  }
  int shown = kVerdictAllow;
  int v = exec_lockdown_walk(
      path, false, true,
      [&](qellib_policy* p, int verdict) {
        set_active_policy(p);
        audit_event("file", "exec", path, digest, process, command, verdict, QELLIB_REASON_DRIFT, QELLIB_CONTROL_DRIFT);
      },
      &shown);
  qellib_debug("Check exec drift PID=%d path='%s' result=%d\n", current_pid(), path, shown);
  return v;
}

}  // extern "C"
