// Where each subsystem plugs its start-up and shutdown work into the fixed
// order of core/start.cc.
#include "core/internal.h"
#include "core/startup.h"
#include "context/waits.h"
#include "qellib/environment.h"
#include "qellib/userdb.h"

namespace qel {

const char* startup_version_text() { return QEL_VERSION_TEXT; }

void startup_show_environment() { qellib_show_env_var(); }

void startup_wait_for_resources() {
  record_cont_level_encryption();
  if (current_pid() < 2) qellib_wait_for_resources();
}

void startup_find_container() {}

void startup_report_state(int) {}

// Order: exec-lockdown list, user database, secret store, path decision cache.
void startup_init_caches() {
  qellib_passwd_init();
}

void startup_mode_resources() {}

void startup_load_policies() {}

void startup_check_same_ns_agent() {}

void startup_environment() {
  qellib_save_startup_env();
}

void startup_after_initialised() {}

bool startup_protection_on() { return false; }

char* startup_command_text() { return nullptr; }

int startup_judge_process(const StartupFacts&) { return kAllow; }

void startup_after_checks(const StartupFacts&) {}

// Order: exec-lockdown list, user database, secret store, path decision
// cache, start-up environment entries, then the mode caches.
void startup_release() {
  qellib_passwd_term();
  qellib_free_startup_env();
}

}  // namespace qel
