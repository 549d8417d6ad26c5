// The order of start-up and shutdown: one table each, one row per step.
// A step may rely on whatever the rows above it found; the rows that belong
// to other subsystems call into them here, so that the core does not reach
// into their state.
#include "audit/internal.h"
#include "core/internal.h"
#include "core/locks.h"
#include "core/startup.h"
#include "engine/plugins.h"
#include "engine/startup_checks.h"
#include "context/internal.h"
#include "policy/internal.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/digest.h"
#include "qellib/engine.h"
#include "context/waits.h"
#include "qellib/environment.h"
#include "qellib/caches.h"
#include "qellib/revshell.h"
#include "qellib/systrace.h"
#include "qellib/userdb.h"
#include "secrets/internal.h"

namespace qel {
namespace {

// A row for a subsystem call whose status start-up has no use for (each one
// logs its own failures).
template <auto Fn>
void call() {
  (void)Fn();
}

void wait_for_agent_resources() {
  if (current_pid() < 2) qellib_wait_for_resources();
}

// The container's id is the container information's contid when it names
// one, else the id in the process's cgroup.
void read_cgroup_container_id() {
  free_text(g_ctx.container_id);
  g_ctx.container_id = qellib_container();
}

// The cgroup is read before the container information only where the id is
// needed first: the first process's starting report and the embedded
// enforcer's id file. Elsewhere the load pass reads it when the
// information names no container.
void find_container() {
  if (g_ctx.saved_pid == 1 || qellib_is_boxwarden()) read_cgroup_container_id();
}

// Start-up runs in the process whose id learn_process saved.
void report_starting() { report_state_to(default_agent_endpoint(), QELLIB_STATE_STARTING, g_ctx.saved_pid); }
void report_started() { report_state_to(default_agent_endpoint(), QELLIB_STATE_STARTED, g_ctx.saved_pid); }

// Name resolution and connection decisions are cached in the modes that
// judge connections.
void open_network_caches() {
  if (!qellib_is_boxwarden() && !qellib_is_fnwarden()) return;
  (void)qellib_dns_init();
  (void)qellib_network_auth_cache_init();
}

// The embedded enforcer keeps the workload's container id in a file of the
// runtime directory for the agent beside it.
void save_container_id_file() {
  if (qellib_is_boxwarden()) qellib_save_container_id();
}

// A serverless function learns its region and name before start-up's own
// events are built, and reads its function policy once, before the first
// load pass.
void read_function_facts() {
  if (!qellib_is_fnwarden()) return;
  (void)qellib_read_fnwarden_env();
  (void)qellib_read_function_policy_for_fnwarden();
}

// The container information names the runtime policies the load pass
// reads; the shell list belongs to the same pass.
void load_policies() {
  PolicyLockGuard policy;
  (void)qellib_read_cont_info_file();
  if (g_ctx.container_id == nullptr) read_cgroup_container_id();
  (void)qellib_load_policies();
  (void)revshell_read_shells();
}

void test_same_ns_agent() {
  if (qellib_check_same_ns_agent() == 0) g_ctx.same_ns_agent = 1;
}

// Runs after the start-up entries were saved, so children get the start-up
// form. Under container-level encryption nothing is substituted or decoded,
// and neither switch reaches the program.
void prepare_environment() {
  if (qellib_is_cont_level_enc()) {
    env_unset("TAVIK_SECRETS");
    env_unset("TAVIK_CONT_LVL_ENCRYPT");
    return;
  }
  qellib_load_secrets();
  decode_encrypted_environment();
}

void plant_function_tripwire() {
  if (qellib_is_fnwarden()) qellib_plant_tripwire();
}

constexpr StartupStep kStartupSteps[] = {
    {"announce", announce_start},
    {"detect modes", detect_modes},
    {"show environment", call<qellib_show_env_var>},
    {"container-level encryption", record_cont_level_encryption},
    {"wait for agent resources", wait_for_agent_resources},
    {"learn process", learn_process},
    {"find container", find_container},
    {"find library paths", find_library_paths},
    {"report starting", report_starting},
    {"find function dir", find_function_dir},
    {"open exec-lockdown list", call<qellib_lockdown_init>},
    {"open user database", call<qellib_passwd_init>},
    {"open secret store", call<qellib_secrets_init>},
    {"open path decision cache", call<qellib_path_auth_cache_init>},
    {"open network caches", open_network_caches},
    {"save container id file", save_container_id_file},
    {"read function facts", read_function_facts},
    {"load policies", load_policies},
    {"test same-namespace agent", test_same_ns_agent},
    {"log facts", log_startup_facts},
    {"empty announced program", call<qellib_clear_bin_env>},
    {"save start-up environment", call<qellib_save_startup_env>},
    {"prepare environment", prepare_environment},
    {"mark initialised", mark_initialised},
    {"plant function tripwire", plant_function_tripwire},
    {"report started", report_started},
};

// Runs under the policy lock (see qellib_cleanup). Each release leaves its
// subsystem empty, so a later call finds nothing rather than freed memory.
constexpr StartupStep kReleaseSteps[] = {
    {"close exec-lockdown list", call<qellib_lockdown_term>},
    {"close user database", call<qellib_passwd_term>},
    {"close secret store", call<qellib_secrets_term>},
    {"close path decision cache", call<qellib_path_auth_cache_term>},
    {"free start-up environment", call<qellib_free_startup_env>},
    {"free policy state", release_policy_state},
    {"free container information", release_cont_info},
    {"close name resolution cache", call<qellib_dns_term>},
    {"close network decision cache", call<qellib_network_auth_cache_term>},
    {"free identity texts", free_identity_texts},
};

}  // namespace

std::span<const StartupStep> startup_steps() { return kStartupSteps; }
std::span<const StartupStep> release_steps() { return kReleaseSteps; }

bool startup_protection_on() { return qellib_runtime_protection_on() != 0; }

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
  if (facts.ld_program == nullptr && trace_enabled())
    qellib_instrument_syscalls(facts.digest_slot != nullptr ? *facts.digest_slot : nullptr);
}

}  // namespace qel
