// Exported exec, drift, identity and process-count checks, and the exec and
// fork decisions the process-creation interposers and the syscall
// instrumentation share. Verdicts: 1 allow, 2 deny, 3 allow with warning.
//
// Every check is called with the policy lock held and takes no lock itself.
// A digest slot is the address of a text pointer shared by every check of one
// decision: null until a check or the audit event fills it with the
// program's SHA-256 text; the caller frees the text afterwards.
#pragma once

#include <time.h>

#include "qellib/export.h"

struct qellib_policy;

QEL_EXTERN_C_BEGIN

// ---- exec checks ----
QEL_API int qellib_check_allow_exec(const char* category, const char* action, const char* epath,
                                    const char* path, char** digest, const char* process,
                                    char* command);
QEL_API int qellib_check_allow_exec_aux(struct qellib_policy* policy, const char* epath,
                                        const char* path, const char* digest);
QEL_API int qellib_check_allow_root_exec(const char* category, const char* action,
                                         const char* epath, const char* path, char** digest,
                                         const char* process, char* command);
QEL_API int qellib_check_allow_root_exec_aux(struct qellib_policy* policy, const char* epath,
                                             const char* path, const char* digest);
QEL_API int qellib_check_block_exec(const char* category, const char* action, const char* epath,
                                    const char* path, const char* process, char* command,
                                    char** digest);
QEL_API int qellib_check_block_exec_aux(struct qellib_policy* policy, const char* epath,
                                        const char* path);
QEL_API int qellib_check_block_fileless_exec(const char* category, const char* action,
                                             const char* epath, const char* path,
                                             const char* process, char* command, char** digest);
QEL_API int qellib_check_block_fileless_exec_aux(struct qellib_policy* policy, const char* epath,
                                                 const char* path);
QEL_API int qellib_check_block_exec_reverse_shell(const char* category, const char* action,
                                                  const char* epath, const char* path,
                                                  const char* process, char* command);
QEL_API int qellib_check_exec_reverse_shell_vfork(const char* path, const char* process,
                                                  char* command);
// Drift prevention of the program at `path` (its resolved path).
QEL_API int qellib_check_exec_lockdown(const char* path, const char* process, char* command,
                                       char** digest);
QEL_API int qellib_check_exec_lockdown_policy(struct qellib_policy* policy, const char* path);
QEL_API int qellib_check_exec_lockdown_fn_policy(struct qellib_policy* policy, const char* path);
QEL_API int is_exec_lockdown_white_list(struct qellib_policy* policy, const char* path);
// Borrowed policy records of the loaded list, or null.
QEL_API struct qellib_policy* qellib_get_exec_lockdown_policy(int mode);
QEL_API struct qellib_policy* qellib_get_block_root_policy(int mode);
QEL_API struct qellib_policy* qellib_get_block_fileless_exec_policy(int selector);
QEL_API void qellib_log_verdict(const char* function, const char* what, int verdict);

// ---- identity and process-count checks ----
QEL_API int qellib_check_allow_uid(void);
QEL_API int qellib_check_allow_uid_root(void);
QEL_API int qellib_check_allow_nproc(void);
// Borrowed: the policy of that mode with the smallest usable limit, or null;
// *limit receives the limit (0 when none).
QEL_API struct qellib_policy* qellib_get_maxproc_policy(int mode, int* limit);
// Counts the processes in /proc: 0 when counted, 1 when /proc cannot be read.
QEL_API int qellib_get_cont_num_proc(int* count);

// ---- the exec and fork decisions ----
// Full decision on a program about to be executed: reloads the policies
// under the policy lock and runs the exec checks. `epath` is the resolved
// path, `path` the invoked one.
QEL_API int qellib_exec_common(const char* name, const char* epath, const char* path,
                               char* const argv[], char** digest);
// Restricted decision in a child that shares memory with its parent (vfork,
// posix_spawn): drift prevention and reverse shell only; allocates nothing
// and changes no memory outside the lock word.
QEL_API int qellib_exec_vfork_common(const char* name, const char* epath, char* const argv[]);
// Process-limit decision before a fork.
QEL_API int qellib_fork_common(void);

// Entry points of the syscall instrumentation: 0 when allowed, -1 when denied.
QEL_API int prepare_fork(void);
// On success *out_path holds a new copy of the resolved path; the caller
// frees it and the digest text.
QEL_API int prepare_execve(const char* path, char* const argv[], char** out_path, char** digest);

// ---- capabilities and the clock-change audit ----
// Capability number of a name written without the CAP_ prefix, or -1.
QEL_API int qellib_cap_from_name(const char* name);
// Highest capability number of the kernel.
QEL_API int get_last_cap(void);
// Drops the capabilities enforcing policies name (start-up, once per
// program): 0 done or nothing to do, 1 on a capability-library failure.
QEL_API int qellib_drop_capability(void);
// Reports a clock change from old_time to new_time (seconds) for every
// policy with audit_systemtime_change (policy lock held); 0, or 1 when a
// time could not be formatted.
QEL_API int qellib_audit_system_time_change(time_t old_time, time_t new_time);

QEL_EXTERN_C_END
