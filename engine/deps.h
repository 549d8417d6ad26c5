// Entry points of neighbouring subsystems that the exec and process checks
// call besides the audit events: the file and reverse-shell checks, the
// trace agent and the path decision cache. They are referenced weakly, so
// that the engine builds and decides while a neighbour is absent; each call
// site tests the address first and skips a missing one.
#pragma once

#include <stdint.h>

#include "qellib/audit.h"

struct qellib_policy;

extern "C" {
__attribute__((weak)) int qellib_check_block_file(const char* category, const char* action,
                                                  const char* epath, const char* path,
                                                  const char* origpath, const char* process,
                                                  char* command, char** digest);
__attribute__((weak)) int qellib_get_shell_list(void);
__attribute__((weak)) int qellib_check_if_revshell(const char* epath, const char* path);
__attribute__((weak)) struct qellib_policy* qellib_get_block_reverse_shell_policy(
    int selector, int fd, const char* process);
__attribute__((weak)) int qellib_check_qeltrace_enabled(void);
__attribute__((weak)) int qel_exec_prepare(const char* path);
__attribute__((weak)) int qellib_path_auth_cache_init(void);
__attribute__((weak)) int qellib_path_auth_cache_term(void);
__attribute__((weak)) int qellib_path_auth_cache_clear(void);
}

namespace qel {

// The audit event of a verdict, with the digest slot only where the
// resource may be hashed.
void audit_event(const char* category, const char* action, const char* resource, char** digest,
                 const char* process, char* command, int verdict, int reason, int control);

// True when events carry the command line.
bool audit_cmdline_on();

}  // namespace qel
