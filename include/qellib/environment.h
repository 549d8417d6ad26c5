// Exported environment propagation: building the environment of an exec'd
// program so that it loads the library again, the start-up copy of secret
// placeholder entries, and the environment dump of the diagnostic log.
//
// Allocation: qellib_set_environment, qellib_restore_environment,
// qellib_add_env_var, qellib_env_name, qellib_env_remove_path,
// qellib_env_prepend_path and qellib_save_startup_env allocate and must not
// run in a vfork child; qellib_env_count and qellib_env_find do not.
#pragma once

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// New environment for a child (a new array of new texts, caller owns them),
// or null when the caller's array is to be used unchanged (fnwarden mode, no
// memory). Takes no lock.
QEL_API char** qellib_set_environment(char** envp, const char* program, const char* digest);
// Replaces *envp with a new child environment built from it under the
// general lock, which the caller must not hold (the old array is not freed);
// 0 when replaced or in fnwarden mode, 1 otherwise.
QEL_API int qellib_restore_environment(char*** envp, const char* program, const char* digest);
// Number of entries of envp (0 for null).
QEL_API int qellib_env_count(char** envp);
// envp grown by one slot holding a copy of text; on allocation failure envp
// unchanged. A null envp starts a new array.
QEL_API char** qellib_add_env_var(char** envp, const char* text);
// First entry that begins with prefix (borrowed), or null.
QEL_API char* qellib_env_find(char** envp, const char* prefix);
// New text of text up to the first ch (with ch when include is 1), or null
// when ch does not occur or is the first character.
QEL_API char* qellib_env_name(const char* text, char ch, int include);
// New entry without the first whole list item equal to path (with the ':' or
// blank that follows it), or null when path is not an item of the entry.
QEL_API char* qellib_env_remove_path(const char* entry, const char* path);
// New entry with path put first (separated from the old value by a blank), or
// null when an argument is null or the entry has no '='.
QEL_API char* qellib_env_prepend_path(const char* entry, const char* path);
QEL_API void qellib_save_startup_env(void);
QEL_API void qellib_free_startup_env(void);
// Logs the process environment at level 1, secret values by name only.
QEL_API void qellib_show_env_var(void);

QEL_EXTERN_C_END
