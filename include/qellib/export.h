// Visibility of the library's exported C API.
#pragma once

#define QEL_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define QEL_EXTERN_C_BEGIN extern "C" {
#define QEL_EXTERN_C_END }
#else
#define QEL_EXTERN_C_BEGIN
#define QEL_EXTERN_C_END
#endif
