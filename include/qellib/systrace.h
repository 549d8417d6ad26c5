// Syscall instrumentation: the switch the image profile sets, and the
// instrumentation of the running program's own syscall instructions.
#pragma once

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// The image profile's syscall-tracing switch (0 = off, and when no image
// profile is loaded).
QEL_API int qellib_check_qeltrace_enabled(void);

// Routes the process-creation calls that the running program makes with
// its own syscall instructions through the library's decisions. digest is
// the executable's SHA-256 text when the caller has one from the file (or
// null: it is computed). Once per process image; 0 or -1 (the reason is in
// the diagnostic log, and the program is then left as it was).
QEL_API int qellib_instrument_syscalls(const char* digest);

QEL_EXTERN_C_END
