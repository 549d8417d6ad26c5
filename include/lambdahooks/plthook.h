// The slot-rewriting engine of the serverless hook library: opens a loaded
// x86-64 ELF module, lists the slots through which it calls imported
// functions, and points one of them at another function.
#pragma once

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// Result codes of the plthook_* calls.
enum {
  PLTHOOK_SUCCESS = 0,
  PLTHOOK_FILE_NOT_FOUND = 1,
  PLTHOOK_INVALID_FILE_FORMAT = 2,
  PLTHOOK_FUNCTION_NOT_FOUND = 3,
  PLTHOOK_INVALID_ARGUMENT = 4,
  PLTHOOK_OUT_OF_MEMORY = 5,
  PLTHOOK_INTERNAL_ERROR = 6,
};

typedef struct plthook plthook_t;

// Opens the loaded module named filename (null: the main program) into a new
// handle that the caller closes with plthook_close; a result code.
QEL_API int plthook_open(plthook_t** plthook_out, const char* filename);
// The same for a handle returned by dlopen.
QEL_API int plthook_open_by_handle(plthook_t** plthook_out, void* handle);
// The same for the module that holds address.
QEL_API int plthook_open_by_address(plthook_t** plthook_out, void* address);
// Next slot from *pos (start at 0): 0 with its name (borrowed) and address,
// -1 at the end, 2 on a name outside the string table.
QEL_API int plthook_enum(plthook_t* plthook, unsigned int* pos, const char** name_out, void*** addr_out);
// Points the first slot of funcname (or funcname@version) at funcaddr,
// giving the old value through oldfunc when it is not null; a result code.
QEL_API int plthook_replace(plthook_t* plthook, const char* funcname, void* funcaddr, void** oldfunc);
// Frees a handle; null is accepted.
QEL_API void plthook_close(plthook_t* plthook);
// The message of the last failure (borrowed, process-wide).
QEL_API const char* plthook_error(void);

QEL_EXTERN_C_END
