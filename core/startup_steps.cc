// Where each subsystem plugs its start-up and shutdown work into the fixed
// order of core/start.cc.
#include "core/internal.h"
#include "core/startup.h"

namespace qel {

const char* startup_version_text() { return QEL_VERSION_TEXT; }

void startup_show_environment() {}

void startup_wait_for_resources() {}

void startup_find_container() {}

void startup_report_state(int) {}

void startup_init_caches() {}

void startup_mode_resources() {}

void startup_load_policies() {}

void startup_check_same_ns_agent() {}

void startup_environment() {}

void startup_after_initialised() {}

bool startup_protection_on() { return false; }

char* startup_command_text() { return nullptr; }

int startup_judge_process(const StartupFacts&) { return kAllow; }

void startup_after_checks(const StartupFacts&) {}

void startup_release() {}

}  // namespace qel
