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
// The walks below report every verdict other than allow through the audit
// event, name the reporting policy as the active one, and may change errno.

// qellib_check_allow_exec() judges the program (epath resolved, path as
// invoked) against the allow lists of the enabled policies: the combined
// verdict, 1 when no policy lists programs, in function mode or for a null
// path. *digest is filled with the program's SHA-256 text when a rule needs it.
QEL_API int qellib_check_allow_exec(const char* category, const char* action, const char* epath,
                                    const char* path, char** digest, const char* process,
                                    char* command);
// qellib_check_allow_exec_aux() is the verdict of one policy's allow list
// for the program with the given digest text (may be null); 1 for a null
// policy or path. Reports nothing.
QEL_API int qellib_check_allow_exec_aux(struct qellib_policy* policy, const char* epath,
                                        const char* path, const char* digest);
// qellib_check_allow_root_exec() is qellib_check_allow_exec() over the
// allow lists for programs run as root.
QEL_API int qellib_check_allow_root_exec(const char* category, const char* action,
                                         const char* epath, const char* path, char** digest,
                                         const char* process, char* command);
// qellib_check_allow_root_exec_aux() is the verdict of one policy's root
// allow list, as qellib_check_allow_exec_aux(); 1 for a null policy or epath.
QEL_API int qellib_check_allow_root_exec_aux(struct qellib_policy* policy, const char* epath,
                                             const char* path, const char* digest);
// qellib_check_block_exec() judges the program against the block lists of
// the enabled policies: 2 when a policy that is not audit-only blocks it,
// else 1 (also for a null path); an audit-only block is reported as a
// warning but not returned. *digest is filled when a rule names digests.
QEL_API int qellib_check_block_exec(const char* category, const char* action, const char* epath,
                                    const char* path, const char* process, char* command,
                                    char** digest);
// qellib_check_block_exec_aux() is the verdict of one policy's block list;
// it hashes the program itself when the rules need it and frees that text.
// 1 for a null policy or epath. Reports nothing.
QEL_API int qellib_check_block_exec_aux(struct qellib_policy* policy, const char* epath,
                                        const char* path);
// qellib_check_block_fileless_exec() judges a program kept in memory (its
// resolved or invoked path under /memfd: or /dev/shm/) against every enabled
// policy that blocks fileless execution; combined as
// qellib_check_block_exec().
QEL_API int qellib_check_block_fileless_exec(const char* category, const char* action,
                                             const char* epath, const char* path,
                                             const char* process, char* command, char** digest);
// qellib_check_block_fileless_exec_aux() is that verdict for one policy: 2,
// or 3 for an audit-only policy, when it applies; 1 for a null or disabled
// policy. Reports nothing.
QEL_API int qellib_check_block_fileless_exec_aux(struct qellib_policy* policy, const char* epath,
                                                 const char* path);
// qellib_check_block_exec_reverse_shell() asks the reverse-shell detector
// about the program; when it finds one, the policy armed for the registered
// descriptors decides: 2 when it enforces, 3 when it only audits, 1 when
// none is armed or nothing was found. category and action are unused.
QEL_API int qellib_check_block_exec_reverse_shell(const char* category, const char* action,
                                                  const char* epath, const char* path,
                                                  const char* process, char* command);
// qellib_check_exec_reverse_shell_vfork() is the same judgement in a child
// that shares its parent's memory: allocates nothing, logs and reports
// through the allocation-free writers; 1 unless reverse shells are blocked.
QEL_API int qellib_check_exec_reverse_shell_vfork(const char* path, const char* process,
                                                  char* command);
// Drift prevention of the program at `path` (its resolved path).
QEL_API int qellib_check_exec_lockdown(const char* path, const char* process, char* command,
                                       char** digest);
// qellib_check_exec_lockdown_policy() is one policy's drift verdict for the
// program at path: 2 (3 for an audit-only policy) when its file changed
// after the container was created or has no name any more, else 1.
// Reports nothing.
QEL_API int qellib_check_exec_lockdown_policy(struct qellib_policy* policy, const char* path);
// qellib_check_exec_lockdown_fn_policy() is the function-mode drift verdict
// of one policy: programs under /tmp/ are refused (3 for an audit-only
// policy), everything else and a null or disabled policy give 1.
QEL_API int qellib_check_exec_lockdown_fn_policy(struct qellib_policy* policy, const char* path);
// is_exec_lockdown_white_list() returns 1 when a pattern of the policy's
// drift exemption list matches path (a pattern without a leading '/'
// matches its last component), else 0.
QEL_API int is_exec_lockdown_white_list(struct qellib_policy* policy, const char* path);
// Borrowed policy records of the loaded list, or null.
QEL_API struct qellib_policy* qellib_get_exec_lockdown_policy(int mode);
QEL_API struct qellib_policy* qellib_get_block_root_policy(int mode);
QEL_API struct qellib_policy* qellib_get_block_fileless_exec_policy(int selector);
// qellib_log_verdict() writes "<function>: <what> is allowed", "... is not
// allowed" or "... is allowed with warning" to the diagnostic log.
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
