// Where each subsystem plugs its start-up and shutdown work into the fixed
// order of core/start.cc.
#include "core/internal.h"
#include "core/startup.h"
#include "engine/startup_checks.h"
#include "context/internal.h"
#include "policy/internal.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/digest.h"
#include "qellib/engine.h"
#include "context/waits.h"
#include "qellib/environment.h"
#include "qellib/file.h"
#include "qellib/revshell.h"
#include "qellib/systrace.h"
#include "qellib/userdb.h"
#include "secrets/internal.h"

namespace qel {

const char* startup_version_text() { return TavikVersion(); }

void startup_show_environment() { qellib_show_env_var(); }

void startup_wait_for_resources() {
  record_cont_level_encryption();
  if (current_pid() < 2) qellib_wait_for_resources();
}

void startup_find_container() {
  // The cgroup id stands until the container information names one.
  free_text(g_ctx.container_id);
  g_ctx.container_id = qellib_container();
}

void startup_report_state(int state) { qellib_report_state(state); }

// Order: exec-lockdown list, user database, secret store, path decision
// cache, then the network caches of the modes that judge connections.
void startup_init_caches() {
  qellib_lockdown_init();
  qellib_passwd_init();
  qellib_secrets_init();
  qellib_path_auth_cache_init();
  if (qellib_is_boxwarden() || qellib_is_fnwarden()) {
    qellib_dns_init();
    qellib_network_auth_cache_init();
  }
}

// The resources of the modes. The embedded enforcer writes the container id
// file. A serverless function learns its region and
// name now, so that start-up's own events carry them, and reads its function
// policy once, before the first load pass.
void startup_mode_resources() {
  // The embedded enforcer keeps the workload's container id in a file of
  // the runtime directory for the agent beside it.
  if (qellib_is_boxwarden()) qellib_save_container_id();
  if (qellib_is_fnwarden()) {
    (void)qellib_read_fnwarden_env();
    (void)qellib_read_function_policy_for_fnwarden();
  }
}

void startup_load_policies() {
  qellib_read_cont_info_file();
  qellib_load_policies();
  qellib_get_shell_list();
}

void startup_check_same_ns_agent() {
  if (qellib_check_same_ns_agent() == 0) g_ctx.same_ns_agent = 1;
}

// The start-up entries are saved before anything substitutes secrets into
// the environment or decodes its values: children get the start-up form.
// Under container-level encryption nothing is substituted or decoded, and
// neither switch reaches the program.
void startup_environment() {
  qellib_save_startup_env();
  if (qellib_is_cont_level_enc()) {
    env_unset("TAVIK_SECRETS");
    env_unset("TAVIK_CONT_LVL_ENCRYPT");
    return;
  }
  qellib_load_secrets();
  decode_encrypted_environment();
}

void startup_after_initialised() {
  if (qellib_is_fnwarden()) qellib_plant_tripwire();
  qellib_report_state(1);
}

bool startup_protection_on() { return qellib_runtime_protection_on() != 0; }

// Also the point where a profiled workload reports the program and its account.
char* startup_command_text() {
  char* cmd = qellib_audit_cmdline() ? qellib_get_cmdline() : nullptr;
  if (qellib_is_profile()) {
    qellib_profile_path(qellib_get_procname(), "x");
    qellib_profile_acc();
  }
  return cmd;
}

int startup_judge_process(const StartupFacts& facts) { return judge_started_process(facts); }

// After the process was allowed to run: the environment it runs with, and
// the capabilities the policies take away, and the program's own syscall
// instructions when the image profile asks (not for a program the loader
// runs as a command: that executable is the loader).
void startup_after_checks(const StartupFacts& facts) {
  qellib_show_env_var();
  (void)qellib_drop_capability();
  if (facts.ld_program == nullptr && qellib_check_qeltrace_enabled())
    qellib_instrument_syscalls(facts.digest_slot != nullptr ? *facts.digest_slot : nullptr);
}

// Order: exec-lockdown list, user database, secret store, path decision
// cache, start-up environment entries, policies, then the mode caches.
void startup_release() {
  qellib_lockdown_term();
  qellib_passwd_term();
  qellib_secrets_term();
  qellib_path_auth_cache_term();
  qellib_free_startup_env();
  release_policy_state();
  release_cont_info();
  qellib_dns_term();
  qellib_network_auth_cache_term();
}

}  // namespace qel
