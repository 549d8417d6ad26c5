// The judgement of a process that has just started: its users, root, blocked
// and allowed executables, drift, the process limit, and the process audit.
#include "engine/startup_checks.h"

#include "core/internal.h"
#include "core/locks.h"
#include "core/native.h"
#include "engine/deps.h"
#include "engine/exec_internal.h"
#include "policy/internal.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/engine.h"

namespace qel {
namespace {

bool parent_is_outside() {
  auto ppid_fn = ensure_native(_C_getppid, "getppid");
  pid_t ppid = ppid_fn != nullptr ? ppid_fn() : getppid();
  return current_pid() == 1 || ppid == 0;
}

// The user check's event: the real user id as resource.
void audit_uid(int verdict, const char* parent, char* cmd, int control) {
  char uid[16];
  if (!format_bounded(uid, sizeof uid, "%u", static_cast<unsigned>(real_uid()))) uid[0] = '\0';
  qellib_audit("proc", "uid_change", uid, nullptr, parent, cmd, verdict, QELLIB_REASON_USER, control);
}

bool started_by_ssm(const char* parent) {
  return parent != nullptr &&
         (strstr(parent, "ssm-agent-worker") != nullptr ||
          strstr(parent, "ssm-session-worker") != nullptr || strstr(parent, "amazon-ssm-agent") != nullptr);
}

// The kernel's name of this process's executable, or the resolved
// loader-run program, into out (kPathBuf bytes).
void running_program(const StartupFacts& f, char* out) {
  out[0] = '\0';
  if (f.ld_program != nullptr) {
    if (!copy_bounded(out, kPathBuf, f.exe_path != nullptr ? f.exe_path : "")) out[0] = '\0';
    return;
  }
  // Read once at start, when the process name was found.
  if (f.exe_link != nullptr) {
    if (!copy_bounded(out, kPathBuf, f.exe_link)) out[0] = '\0';
    return;
  }
  char link[64];
  auto rl = ensure_native(_C_readlink, "readlink");
  if (rl != nullptr && format_bounded(link, sizeof link, "/proc/%d/exe", current_pid())) {
    ssize_t n = rl(link, out, kPathBuf - 1);
    out[n > 0 ? n : 0] = '\0';
  }
}

}  // namespace

int judge_started_process(const StartupFacts& f) {
  // Drift is judged on the file that runs. So are the lists when that file
  // is a multicall binary: its applet's name (the process name) is then no
  // path of its own, and the lists match that name against the binary.
  char real_path[kPathBuf];
  running_program(f, real_path);
  const char* exe = real_path[0] != '\0' && is_multicall_path(real_path) ? real_path : f.exe_path;
  const char* proc = f.proc_name;
  char* cmd = const_cast<char*>(f.cmd_text);
  char** digest = f.digest_slot;
  const char* engine = qellib_get_container_engine();
  if (engine == nullptr) engine = "docker";
  const bool outside = parent_is_outside();
  const char* parent_path = g_ctx.parent_procname;
  const char* r1 = outside ? engine : parent_path;
  const char* r2 = outside ? engine : "";

  PolicyLockGuard lock;
  digest_decision_begin();
  int combined = kVerdictAllow;
  auto take = [&](int v) {
    if (v == kVerdictDeny) combined = kVerdictDeny;
  };

  int v = qellib_check_allow_uid();
  if (v != kVerdictAllow) audit_uid(v, r1, cmd, QELLIB_CONTROL_ALLOW_USERS);
  take(v);
  v = qellib_check_allow_uid_root();
  if (v != kVerdictAllow) audit_uid(v, r1, cmd, QELLIB_CONTROL_BLOCK_ROOT);
  take(v);
  if (qellib_is_control_flag_enabled(CTL_BLOCK_FILES))
    take(v = qellib_check_block_file("file", "exec", exe, f.cmd_name, exe, engine, cmd, digest));
  if (qellib_is_control_flag_enabled(CTL_BLOCK_EXEC))
    take(v = qellib_check_block_exec("file", "exec", exe, f.cmd_name, engine, cmd, digest));
  v = qellib_check_allow_root_exec("file", "exec", exe, proc, digest, r2, cmd);
  if (v == kVerdictAllow && qellib_is_control_flag_enabled(CTL_ALLOW_EXEC))
    v = qellib_check_allow_exec("file", "exec", exe, proc, digest, r2, cmd);
  take(v);

  qellib_debug("real pathname='%s'", real_path);
  if (qellib_is_control_flag_enabled(CTL_EXEC_LOCKDOWN)) {
    // The process event below reports the last policy's drift verdict.
    take(exec_lockdown_walk(
        real_path, false, false,
        [&](qellib_policy* p, int verdict) {
          set_active_policy(p);
          audit_event("file", "exec", exe, digest, r1, cmd, verdict, QELLIB_REASON_DRIFT, QELLIB_CONTROL_DRIFT);
        },
        &v));
  }
  if (qellib_is_control_flag_enabled(CTL_MAX_PROCESSES)) {
    v = qellib_check_allow_nproc();
    if (v != kVerdictAllow) qellib_audit_proc_limit(proc, v);
    if (v == kVerdictDeny) {
      static const char kMsg[] = "Cannot fork, max process limit has been reached\n";
      write_all(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    }
    take(v);
  }

  if (combined == kVerdictAllow) {
    const char* parent = outside ? engine : started_by_ssm(parent_path) ? parent_path : nullptr;
    if (parent != nullptr) {
      if (qellib_is_control_flag_enabled(CTL_AUDIT_ALL_PROCESSES) && qellib_audit_all())
        audit_event("process", "exec", proc, digest, parent, cmd, v, QELLIB_REASON_PROCESS_STARTED, QELLIB_CONTROL_AUDIT_ALL_PROCESSES);
      if (qellib_audit_incident_forensics())
        audit_event("process", "exec", proc, digest, parent, cmd, v, QELLIB_REASON_PROCESS_STARTED, QELLIB_CONTROL_AUDIT_ALL_PROCESSES);
    }
  }
  digest_decision_begin();
  return combined;
}

}  // namespace qel
