// Exported API of the interception core: start-up, modes, the native call
// table, the diagnostic log and its text utilities, process identity and locks.
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <grp.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "qellib/export.h"

// Code inside the library reaches the C library through the _C_ pointers below, because a plain
// call to a name the library interposes could land in its own interposer again. Those pointers are
// process-wide state that starts out null, so qellib_loadfuncs() has to run before a caller uses
// one directly. The policy lock and the general lock at the end are separate, and taking one does
// not hold the other.
QEL_EXTERN_C_BEGIN

// ---- start-up and shutdown, modes ----
QEL_API void qellib_init(void);
QEL_API void qellib_term(void);
QEL_API void qellib_start(void);
QEL_API void qellib_cleanup(void);
QEL_API int qellib_initialized(void);
QEL_API unsigned qellib_is_boxwarden(void);
QEL_API unsigned qellib_is_fnwarden(void);
QEL_API unsigned qellib_is_interceptor(void);
QEL_API void qellib_boxwarden_init(void);
QEL_API void qellib_fnwarden_init(void);
QEL_API void qellib_interceptor_init(void);
QEL_API const char* qellib_get_fnwarden_dirpath(void);
QEL_API void qellib_context_reset(void);
QEL_API char* qellib_find_libpath(void);
QEL_API char* qellib_find_full_libpath(void);
QEL_API char* qellib_find_fnwarden_dirpath(void);
QEL_API void qellib_clear_bin_env(void);

// ---- native call table ----
QEL_API void qellib_loadfuncs(void);
QEL_API void qellib_find_libc(void);
QEL_API void* qellib_get_libc(void);
// The mode is a fixed parameter here, unlike the variadic _C_open, so a caller that creates
// nothing still has to pass a value.
QEL_API int qellib_internal_open(const char* path, int flags, mode_t mode);
QEL_API FILE* qellib_internal_fopen(const char* path, const char* mode);
QEL_API int qellib_internal_connect(int fd, const struct sockaddr* addr, socklen_t len);
QEL_API pid_t qellib_internal_fork(void);
QEL_API int qellib_internal_execv(const char* path, char* const argv[]);
QEL_API int qellib_internal_stat(const char* path, struct stat* buf);
QEL_API void* qellib_memcpy(void* dst, const void* src, size_t n);
QEL_API int qellib_direct_close(int fd);

// The C library's own functions, past every interposer (this library's
// included), for the library's own work: null until qellib_loadfuncs() or
// the first use resolves them (a name that cannot be resolved leaves the
// pointer null and the library call that needed it fails with ENOSYS).
QEL_API extern pid_t (*_C_fork)(void);
QEL_API extern int (*_C_execv)(const char*, char* const[]);
// The third argument must be given whenever the flags can create a file; without it the new file's
// permission bits are indeterminate.
QEL_API extern int (*_C_open)(const char*, int, ...);
QEL_API extern ssize_t (*_C_read)(int, void*, size_t);
QEL_API extern int (*_C_close)(int);
QEL_API extern FILE* (*_C_fopen)(const char*, const char*);
QEL_API extern int (*_C_fseek)(FILE*, long, int);
// Gives -1 on failure, so test the result before converting it to size_t, where -1 becomes a huge
// length.
QEL_API extern long (*_C_ftell)(FILE*);
// Counts whole items, not bytes: 100 bytes read with size 1 and count 4096 give 100, but with size
// 4096 and count 1 they give 0.
QEL_API extern size_t (*_C_fread)(void*, size_t, size_t, FILE*);
QEL_API extern size_t (*_C_fwrite)(const void*, size_t, size_t, FILE*);
// The int includes the terminating zero, so 16 stores at most 15 characters and a longer line
// continues in the next call.
QEL_API extern char* (*_C_fgets)(char*, int, FILE*);
QEL_API extern struct passwd* (*_C_fgetpwent)(FILE*);
QEL_API extern int (*_C_fclose)(FILE*);
QEL_API extern int (*_C_mkdir)(const char*, mode_t);
QEL_API extern DIR* (*_C_opendir)(const char*);
// Null means both the end of the directory and an error; only errno, cleared before the call,
// tells them apart.
QEL_API extern struct dirent* (*_C_readdir)(DIR*);
QEL_API extern int (*_C_closedir)(DIR*);
QEL_API extern int (*_C_connect)(int, const struct sockaddr*, socklen_t);
QEL_API extern uid_t (*_C_getuid)(void);
QEL_API extern uid_t (*_C_geteuid)(void);
QEL_API extern char* (*_C_realpath)(const char*, char*);
QEL_API extern pid_t (*_C_getpid)(void);
QEL_API extern pid_t (*_C_getppid)(void);
// Adds no terminating zero. With a 4096-byte buffer, pass 4095 to leave room for one; a result
// equal to the size passed may be a truncated path.
QEL_API extern ssize_t (*_C_readlink)(const char*, char*, size_t);
// The record lives in storage that a later password lookup may overwrite, so copy what must
// outlast the next call.
QEL_API extern struct passwd* (*_C_getpwuid)(uid_t);
QEL_API extern struct group* (*_C_getgrgid)(gid_t);
QEL_API extern int (*_C_dup2)(int, int);
// Unlike _C_dup2, equal descriptors fail with EINVAL here.
QEL_API extern int (*_C_dup3)(int, int, int);
QEL_API extern int (*_C_fcntl)(int, int, ...);
QEL_API extern int (*_C_removexattr)(const char*, const char*);
QEL_API extern int (*_C_setxattr)(const char*, const char*, const void*, size_t, int);

// ---- diagnostic log and text utilities ----
QEL_API void qellib_dbg_init(void);
QEL_API int qellib_dbg(void);
// The format attribute has the compiler check the arguments against fmt; pass outside text through
// "%s", since a percent sign in fmt itself would be read as a conversion.
QEL_API void qellib_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
QEL_API void qellib_debugl(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
QEL_API void qellib_debug2(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
QEL_API void qellib_debug3(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
QEL_API char* qellib_argv_to_string(char* const argv[]);
QEL_API uint64_t qellib_timems(void);
QEL_API char* qellib_time_rfc3339(time_t seconds);
QEL_API char* qellib_string_encode(const char* text);
QEL_API char* qellib_replace_str(const char* text, const char* needle, const char* replacement);

// ---- process identity ----
QEL_API char* qellib_find_procname(void);
QEL_API char* qellib_read_cmd_procname(void);
QEL_API char* qellib_find_parent_procname(void);
QEL_API char* qellib_get_cmdline(void);
QEL_API int qellib_is_multicall_binary(const char* path);
QEL_API int qellib_is_path_ld(const char* path);
QEL_API char* qellib_ld_path(const char* exe_path);
QEL_API char* qellib_realpath(const char* path, char* buf, int mode);
QEL_API char* qellib_get_path_by_fd(int fd);
QEL_API const char* qellib_get_procname(void);
QEL_API const char* qellib_get_cmd_procname(void);
QEL_API const char* qellib_get_parent_procname(void);
QEL_API const char* qellib_get_orig_procname(void);
QEL_API void qellib_set_orig_procname(const char* path);
QEL_API int qellib_get_saved_pid(void);
QEL_API void qellib_set_call_by_fork(void);
QEL_API unsigned qellib_is_call_by_fork(void);
QEL_API void qellib_reset_call_by_fork(void);

// ---- locks ----
QEL_API void qellib_policy_lock(void);
QEL_API void qellib_policy_unlock(void);
// A fork copies a lock's state but only the calling thread, so a lock another thread held at that
// moment has no owner in the child to release it.
QEL_API void qellib_reset_policy_spinlock(void);
QEL_API int qellib_lock(void);
QEL_API int qellib_unlock(void);

QEL_EXTERN_C_END
