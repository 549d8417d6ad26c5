// The decisions of the process-creation interposers: the full exec decision,
// the restricted decision of a child that shares memory with its parent, and
// the fork decision.
#include <errno.h>
#include <time.h>

#include "audit/stack_text.h"
#include "core/internal.h"
#include "core/locks.h"
#include "engine/deps.h"
#include "engine/exec_internal.h"
#include "policy/internal.h"
#include "policy/reload_due.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/engine.h"

using namespace qel;

namespace {

// Re-reads the container information and the policies (policy lock held).
void reload_under_lock(const char* name) {
  PolicyRebuildMark rebuilding;
  const int pid = current_pid();
  qellib_debug3("PID=%d, %s, read info file.", pid, name);
  qellib_read_cont_info_file();
  qellib_debug3("PID=%d, %s, load policies.", pid, name);
  qellib_load_policies();
  qellib_debug3("PID=%d, %s, get shell list.", pid, name);
  revshell_read_shells();
  qellib_debug3("PID=%d, %s, cache clear.", pid, name);
  qellib_path_auth_cache_clear();
}

// The audited command text of an argument vector (new text), or null.
char* command_text(char* const argv[]) {
  if (g_ctx.fnwarden || argv == nullptr || !audit_cmdline_on()) return nullptr;
  return qellib_argv_to_string(argv);
}

// Milliseconds since start on the monotonic clock.
long ms_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Writes " after N ms" into out (size bytes, terminated); allocation-free,
// for children on their parent's memory too.
void after_ms(long ms, char* out, size_t size) {
  StackText t(out, size);
  t.raw(" after ");
  t.number(ms);
  t.raw(" ms");
}

// Under syscall tracing, a statically linked program about to run is
// announced to the trace agent (outside the policy lock), which takes over
// what the library cannot see there; the exec goes on whatever it answers.
// The log says how long the exec waited for it.
void tell_tracer(const char* epath, bool shared) {
  if (epath == nullptr || !trace_enabled()) return;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int rc = trace_exec_prepare(epath);
  if (rc == 0) return;
  char waited[48];
  after_ms(ms_since(start), waited, sizeof waited);
  const char* what = rc == 1 ? ": the tracer said go" : rc == -ETIMEDOUT ? ": the tracer did not say go"
                                                                       : ": no tracer listens";
  if (shared)
    vfork_log("qellibtrace: static program ", epath, what, waited);
  else
    qellib_debug("qellibtrace: static program %s%s%s", epath, what, waited);
}

}  // namespace

namespace qel {

int exec_vfork_decision(const char* name, const char* epath, const char* invoked, char* const* argv) {
  // A workload being profiled is learning what it runs: nothing is refused.
  if (epath == nullptr || qellib_is_profile()) return kVerdictAllow;
  int v;
  {
    PolicyLockGuard lock;
    v = exec_restricted_decision(name, epath, invoked, argv);
  }
  if (v != kVerdictDeny) tell_tracer(epath, true);
  return v;
}

int exec_restricted_decision(const char* name, const char* epath, const char* invoked, char* const* argv) {
  if (epath == nullptr || qellib_is_profile()) return kVerdictAllow;
  const char* fn = "qellib_exec_vfork_common";
  if (!qellib_runtime_protection_on()) return kVerdictAllow;
  vfork_log(fn, " caller='", name, "'");
  vfork_log(fn, " rpath='", epath, "'");
  const char* process = g_ctx.proc_name;
  int v = kVerdictAllow;
  if (qellib_is_control_flag_enabled(CTL_EXEC_LOCKDOWN) && g_ctx.cont_create_time != nullptr) {
    v = exec_lockdown_walk(epath, true, true, [&](qellib_policy* p, int verdict) {
      vfork_alert(p, "file", "exec", epath, process, argv, verdict, QELLIB_REASON_DRIFT, QELLIB_CONTROL_DRIFT);
    });
  }
  if (v == kVerdictAllow) {
    v = qellib_check_exec_reverse_shell_vfork(epath, process, nullptr);
    vfork_log(fn, " reverse shell verdict=", v == kVerdictDeny ? "2" : v == kVerdictWarn ? "3" : "1");
  }
  // The lists the full decision applies: a child on its parent's memory is
  // no way around them.
  if (v != kVerdictDeny && vfork_list_checks(epath, invoked, process, argv) == kVerdictDeny) v = kVerdictDeny;
  vfork_log(fn, " return verdict=", v == kVerdictDeny ? "2" : v == kVerdictWarn ? "3" : "1");
  return v;
}

}  // namespace qel

extern "C" {

QEL_API int qellib_exec_common(const char* name, const char* epath, const char* path,
                               char* const argv[], char** digest) {
  // Only the log lines show it: no system call when nothing is logged.
  const int pid = qellib_dbg() != 0 ? current_pid() : 0;
  const char* fn = "qellib_exec_common";
  qellib_debug("PID=%d, %s, func=%s epath=%s", pid, fn, name, epath != nullptr ? epath : "");
  const char* process = qellib_get_procname();
  if (qellib_is_profile()) qellib_profile_path(epath, "x");
  qellib_read_fnwarden_env();

  int v = kVerdictAllow;
  {
    qellib_debug3("PID=%d, %s, lock policy.", pid, fn);
    PolicyLockGuard lock;
    // A pass that would read only what the last one read, unchanged, would
    // build the same policies: most execs skip it.
    if (pass_inputs_unchanged())
      qellib_debug3("PID=%d, %s, policy files unchanged since the last pass.", pid, fn);
    else
      reload_under_lock(fn);
    qellib_debug3("PID=%d, %s, check runtime is on.", pid, fn);
    if (!qellib_runtime_protection_on()) return kVerdictAllow;
    qellib_debug3("PID=%d, %s, check policies", pid, fn);
    char* cmd = command_text(argv);
    digest_decision_begin();

    v = qellib_check_exec_lockdown(epath, process, cmd, digest);
    int last = kVerdictAllow;
    auto take = [&](int verdict, const char* what) {
      last = verdict;
      if (verdict == kVerdictDeny) v = kVerdictDeny;
      qellib_debug("PID=%d, %s, check %s verdict=%d", pid, fn, what, v);
    };
    if (qellib_is_control_flag_enabled(CTL_BLOCK_FILES))
      take(qellib_check_block_file("file", "exec", epath, path, path, process, cmd, digest),
           "block file");
    if (qellib_is_control_flag_enabled(CTL_BLOCK_EXEC))
      take(qellib_check_block_exec("file", "exec", epath, path, process, cmd, digest), "block exec");
    if (qellib_is_control_flag_enabled(CTL_ALLOW_EXEC))
      take(qellib_check_allow_exec("file", "exec", epath, path, digest, process, cmd), "allow exec");
    if (qellib_is_control_flag_enabled(CTL_BLOCK_REVERSE_SHELL))
      take(qellib_check_block_exec_reverse_shell("file", "exec", epath, path, process, cmd),
           "reverse shell");
    if (qellib_is_control_flag_enabled(CTL_BLOCK_FILELESS_EXEC))
      take(qellib_check_block_fileless_exec("file", "exec", epath, path, process, cmd, digest),
           "fileless exec");

    if (v == kVerdictAllow) {
      if (qellib_is_control_flag_enabled(CTL_AUDIT_ALL_PROCESSES) && qellib_audit_all())
        audit_event("process", "exec", epath, digest, process, cmd, last, QELLIB_REASON_PROCESS_STARTED, QELLIB_CONTROL_AUDIT_ALL_PROCESSES);
      if (qellib_audit_incident_forensics())
        audit_event("process", "exec", epath, digest, process, cmd, last, QELLIB_REASON_PROCESS_STARTED, QELLIB_CONTROL_AUDIT_ALL_PROCESSES);
    }
    qellib_debug3("PID=%d, %s, release command=%s", pid, fn, cmd != nullptr ? cmd : "");
    free(cmd);
    digest_decision_begin();
  }
  if (v != kVerdictDeny) tell_tracer(epath, false);
  qellib_debug("PID=%d, %s, end of check verdict=%d", pid, fn, v);
  return v;
}

QEL_API int qellib_exec_vfork_common(const char* name, const char* epath, char* const argv[]) {
  return exec_vfork_decision(name, epath, epath, argv);
}

QEL_API int qellib_fork_common(void) {
  PolicyLockGuard lock;
  // A parent whose last pass met files too fresh to prove takes them again
  // once they are old enough, so that its children's execs may skip theirs.
  if ((reload_test_may_ask_now() && qellib_policies_reload_needed()) || pass_inputs_retake_due())
    reload_under_lock("qellib_fork_common");
  int v = kVerdictAllow;
  if (qellib_is_control_flag_enabled(CTL_MAX_PROCESSES) && qellib_runtime_protection_on()) {
    v = qellib_check_allow_nproc();
    if (v != kVerdictAllow) qellib_audit_proc_limit(qellib_get_procname(), v);
  }
  return v;
}

}  // extern "C"
