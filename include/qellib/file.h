// Exported file enforcement API: the file checks over the loaded policies
// and the shared routines of the open, file-change and stat interposers.
// The decision caches they consult are in qellib/caches.h.
#pragma once

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// ---- file checks (the caller holds the policy lock) ----
//
// Verdicts are QELLIB_VERDICT_* (1 allow, 2 deny, 3 warning). Texts passed
// in are borrowed; no check keeps a reference. The checks send their own
// audit events; errno may change (the interposers restore it).
struct qellib_policy;
struct qellib_block_file;
struct qellib_block_file_control;

// qellib_check_block_file() judges epath (the resolved name), path (as
// given) and origpath against the blocked files of every enabled policy,
// reports each policy that does not allow, and returns deny when any policy
// denies, else allow. digest, when given and empty, may receive a new
// SHA-256 text the caller frees; command may be shortened in place.
QEL_API int qellib_check_block_file(const char* category, const char* action, const char* epath,
                                    const char* path, const char* origpath, const char* process,
                                    char* command, char** digest);
// qellib_check_block_file_aux() is the same judgement for one policy, with
// nothing reported: allow, deny, or warning for an audit-only policy. A
// match may set the active package name (cleared again when bypassed).
QEL_API int qellib_check_block_file_aux(struct qellib_policy* policy, const char* epath,
                                        const char* path, const char* origpath);
// qellib_is_path_in_file_block_control() returns 1 when one of the names is
// listed in control (*entry then borrows the listing entry, which control
// owns), else 0.
QEL_API int qellib_is_path_in_file_block_control(const char* path, const char* epath,
                                                 const char* fullpath, const char* origpath,
                                                 struct qellib_block_file_control* control,
                                                 struct qellib_block_file** entry);
// qellib_check_pyc_file() returns 1 when epath is a compiled Python file
// whose source file is listed in control (*entry as above), else 0.
QEL_API int qellib_check_pyc_file(const char* epath, struct qellib_block_file_control* control,
                                  struct qellib_block_file** entry);
// qellib_path_match_pattern() returns 1 when path, or its last component,
// matches the wildcard pattern, else 0.
QEL_API int qellib_path_match_pattern(const char* path, const char* pattern);
// qellib_check_allow_file() judges path against the read-only files of
// every enabled policy, reports each policy that does not allow, and
// returns deny when any policy denies, else allow.
QEL_API int qellib_check_allow_file(const char* category, const char* action, const char* path,
                                    const char* process);
// qellib_check_allow_file_aux() is the same judgement for one policy, with
// nothing reported: allow, deny, or warning for an audit-only policy.
QEL_API int qellib_check_allow_file_aux(struct qellib_policy* policy, const char* path);
// qellib_monitor() reports path as a monitored-file warning for every
// enabled policy that monitors it for this action; always 0.
QEL_API int qellib_monitor(const char* category, const char* action, const char* path,
                           const char* process);
// qellib_monitor_aux() returns 0 when the policy monitors path (and no
// exception or bypass applies), else 1.
QEL_API int qellib_monitor_aux(struct qellib_policy* policy, const char* path);
// qellib_open_read_monitor() reports a read of the file open on fd when it
// is monitored (takes the policy lock itself); 0, or 1 when the
// descriptor's path cannot be read.
QEL_API int qellib_open_read_monitor(const char* category, int fd);
// qellib_open_write_monitor() reports a write or creation of path when it
// is monitored (takes the policy lock itself); 0, or 1 for a null path.
QEL_API int qellib_open_write_monitor(const char* category, const char* path);
// qellib_fnwarden_check_access_tripwire() judges an access to path against
// the serverless function's tripwire file: deny (enforcing) or warning,
// reported, when path is the tripwire; else allow. The fourth argument is
// not used.
QEL_API int qellib_fnwarden_check_access_tripwire(const char* category, const char* action,
                                                  const char* path, const char* unused,
                                                  const char* process, char* command);
// is_user_in_list() returns 1 when name is one of the count texts of list,
// or when there is no name or no list to look in; else 0.
QEL_API int is_user_in_list(const char* name, char** list, int count);
// is_user_in_exception_list() returns 1 when name is one of the count texts
// of list; 0 when it is not, or when there is no name or no list.
QEL_API int is_user_in_exception_list(const char* name, char** list, int count);
// is_process_in_list() returns 1 when proc (or orig, the program's path
// before the exec) matches one of the count patterns of list, or when there
// is no process or no list; else 0.
QEL_API int is_process_in_list(const char* proc, const char* orig, char** list, int count);
// is_process_in_exception_list() returns 1 when proc (or orig) matches one
// of the count patterns of list; 0 when none does, or when there is no
// process or no list.
QEL_API int is_process_in_exception_list(const char* proc, const char* orig, char** list, int count);

// ---- shared routines of the interposers ----
//
// Each returns the verdict on the call it is named for (QELLIB_VERDICT_*),
// judged under the policy lock it takes itself; path is borrowed. errno may
// change (the interposers restore it).

// qellib_open_read_common() judges a read of the file now open on fd,
// opened by the name path.
QEL_API int qellib_open_read_common(const char* action, int fd, const char* path);
// qellib_open_write_common() judges an open of path for writing, before it
// happens.
QEL_API int qellib_open_write_common(const char* action, const char* path);
// qellib_file_common() judges a change of path (a file, or a directory when
// directory is non-zero), before it happens; mode is not used.
QEL_API int qellib_file_common(const char* action, const char* path, const char* mode, int directory);
// qellib_stat_common() judges a lookup of path by name.
QEL_API int qellib_stat_common(const char* path);

QEL_EXTERN_C_END
