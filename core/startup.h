// The steps of start-up and shutdown. core/startup_steps.cc holds both
// orders as tables, one row per step; core/start.cc runs them and holds the
// steps that only touch the core context record.
#pragma once

#include <span>

#include "core/verdict.h"

namespace qel {

// One step of start-up or shutdown: a short name for the diagnostic log and
// the work. A step never fails: what it cannot do it logs, and the process
// goes on without it.
struct StartupStep {
  const char* name;
  void (*run)();
};

// The start-up steps of qellib_start in their order (static table).
std::span<const StartupStep> startup_steps();
// The release steps of qellib_cleanup in their order (static table).
std::span<const StartupStep> release_steps();

// Steps of the core itself (core/start.cc).
void announce_start();        // opens the diagnostic log; version and pid
void detect_modes();          // serverless function, embedded enforcer, interceptor, loader
void learn_process();         // process name, pid, command name, parent process
void find_library_paths();    // library path and full library path
void find_function_dir();     // the serverless function enforcer's directory
void log_startup_facts();     // one diagnostic line per start-up fact
void mark_initialised();      // interposers judge from here on
void free_identity_texts();   // the record's identity and process texts

// What the constructor knows about the process when it judges it.
struct StartupFacts {
  const char* exe_path;     // resolved executable (the loader-run program if any)
  const char* proc_name;    // process name
  const char* cmd_name;     // name the program was invoked by
  const char* cmd_text;     // audited command line, or null
  const char* ld_program;   // program run through the dynamic loader, or null
  char** digest_slot;       // the shared SHA-256 slot of this decision
  const char* exe_link = nullptr;  // the kernel's name of the executable, read at start, or null
};

// Executable path and loader-run program of the process (new texts).
struct StartupPaths {
  char* exe_path;
  char* ld_program;
};
StartupPaths resolve_startup_paths();
void free_startup_paths(StartupPaths& p);

// False when runtime protection is off: the constructor then runs no check.
bool startup_protection_on();
// Audited command text (new text, caller frees) or null. Also the point
// where a profiled workload reports the program and its account.
char* startup_command_text();
// The start-up checks of the process itself; returns the combined verdict.
int startup_judge_process(const StartupFacts& facts);
// Work after the process was allowed to run (capabilities, instrumentation).
void startup_after_checks(const StartupFacts& facts);

}  // namespace qel
