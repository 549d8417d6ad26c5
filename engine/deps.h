// Entry points of the subsystems the exec and process checks call that are
// not part of this library yet: the reverse-shell checks and the trace
// agent. They are referenced weakly, so that the engine builds and decides
// while they are absent; each call site tests the address first and skips a
// missing one.
#pragma once

#include <stdint.h>

#include "qellib/audit.h"
#include "qellib/file.h"

struct qellib_policy;

extern "C" {
__attribute__((weak)) int qellib_get_shell_list(void);
__attribute__((weak)) int qellib_check_if_revshell(const char* epath, const char* path);
__attribute__((weak)) struct qellib_policy* qellib_get_block_reverse_shell_policy(
    int selector, int fd, const char* process);
__attribute__((weak)) int qellib_check_qeltrace_enabled(void);
__attribute__((weak)) int qel_exec_prepare(const char* path);
}

namespace qel {

// The audit event of a verdict, with the digest slot only where the
// resource may be hashed.
void audit_event(const char* category, const char* action, const char* resource, char** digest,
                 const char* process, char* command, int verdict, int reason, int control);

// True when events carry the command line.
bool audit_cmdline_on();

}  // namespace qel
