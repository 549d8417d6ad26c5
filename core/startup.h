// The steps of start-up and shutdown that belong to the other subsystems.
// core/start.cc runs them in their fixed order; core/startup_steps.cc is the
// one place where each subsystem plugs its work into that order.
#pragma once

#include "core/verdict.h"

namespace qel {

// What the constructor knows about the process when it judges it.
struct StartupFacts {
  const char* exe_path;     // resolved executable (the loader-run program if any)
  const char* proc_name;    // process name
  const char* cmd_name;     // name the program was invoked by
  const char* cmd_text;     // audited command line, or null
  const char* ld_program;   // program run through the dynamic loader, or null
  char** digest_slot;       // the shared SHA-256 slot of this decision
};

// Executable path and loader-run program of the process (new texts).
struct StartupPaths {
  char* exe_path;
  char* ld_program;
};
StartupPaths resolve_startup_paths();
void free_startup_paths(StartupPaths& p);

const char* startup_version_text();
void startup_show_environment();
void startup_wait_for_resources();
void startup_find_container();
void startup_report_state(int state);
void startup_init_caches();
void startup_mode_resources();
void startup_load_policies();  // runs under the policy lock
void startup_check_same_ns_agent();
void startup_environment();
void startup_after_initialised();

// False when runtime protection is off: the constructor then runs no check.
bool startup_protection_on();
// Audited command text (new text) or null.
char* startup_command_text();
// The start-up checks of the process itself; returns the combined verdict.
int startup_judge_process(const StartupFacts& facts);
// Work after the process was allowed to run (capabilities, instrumentation).
void startup_after_checks(const StartupFacts& facts);

// Releases what the subsystems allocated at start-up (destructor).
void startup_release();

}  // namespace qel
