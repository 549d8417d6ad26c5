// The serverless hook library: loaded into a function runtime that is
// already running, it switches the main library into serverless-function
// mode, loads it, and points the runtime's bound C-library slots at the
// main library's interposers.
#pragma once

#include "lambdahooks/plthook.h"
#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// Path of the main library, set by lambda_hooks_set_environment; empty when
// the function directory's path did not fit.
QEL_API extern char tavik_lib_path[1024];
// The 15 names every patched module is checked for, then an empty text.
QEL_API extern const char* tavik_lib_funcs[16];

// The constructor: the environment, then the patching.
QEL_API void lambda_hooks_init(void);
// Sets TAVIK_FUNCTION=1 and, when it is missing, LD_PRELOAD to the main
// library, in one change of the environment; 0.
QEL_API int lambda_hooks_set_environment(void);
// Loads the main library and patches the main program and every loaded
// module; returns null.
QEL_API void* lambda_hooks_patch_hooks(void);
// Patches one module by path, or (null) the main program and every loaded
// module but the dynamic linker, this library and the main library.
QEL_API void lambda_hooks_patch_module(const char* path);
// Patches the slots of one module (null: the main program); 0, or 1 when the
// main library or the module cannot be opened.
QEL_API int lambda_hooks_patch_plt_entries(const char* module);
// 1 when the module has a slot whose name is exactly name, else 0.
QEL_API int lambda_hooks_symbol_exists(plthook_t* plthook, const char* name);
// 1 when path can be opened for reading, else 0.
QEL_API int lambda_hooks_cfileexists(const char* path);
// One "*** " line in the log while it is open.
QEL_API void lambda_hooks_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

QEL_EXTERN_C_END
