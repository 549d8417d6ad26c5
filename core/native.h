// The next-function table: for every interposed function, the definition the
// dynamic linker would have bound without this library.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

namespace qel {

#define QEL_NEXT_SLOTS(X)                                                              \
  X(fork) X(execl) X(execlp) X(execle) X(execv) X(execve) X(execveat) X(execvp)       \
  X(execvpe) X(fexecve) X(system) X(popen) X(open) X(open64) X(openat) X(close)       \
  X(fopen) X(fopen64) X(fclose) X(unlink) X(unlinkat) X(mkdir) X(mkdirat) X(rmdir)    \
  X(rename) X(renameat) X(renameat2) X(chmod) X(chown) X(fchmodat) X(fchownat)        \
  X(truncate) X(creat) X(creat64) X(removexattr) X(setxattr) X(symlink) X(symlinkat)  \
  X(utimensat) X(bind) X(connect) X(shutdown) X(accept) X(accept4) X(getaddrinfo)     \
  X(gethostbyname) X(gethostbyname2) X(gethostbyname_r) X(gethostbyname2_r)          \
  X(__xstat) X(__lxstat) X(__xstat64) X(__lxstat64) X(statx) X(lstat) X(dup2) X(dup3) \
  X(fcntl) X(stime) X(clock_settime) X(settimeofday) X(truncate64)                              \
  X(openat64) X(__open_2) X(__open64_2) X(__openat_2) X(__openat64_2) X(stat) X(stat64)   \
  X(lstat64) X(fstatat) X(fstatat64) X(__fxstatat) X(__fxstatat64) X(link) X(linkat)     \
  X(remove) X(lchown) X(fchmod) X(fchown) X(ftruncate) X(ftruncate64) X(lsetxattr)      \
  X(fsetxattr) X(lremovexattr) X(fremovexattr) X(futimens) X(utime) X(utimes) X(lutimes) \
  X(futimes)                                                                          \
  X(posix_spawn) X(posix_spawnp)                                                        \
  X(__open) X(__open64) X(_IO_fopen) X(freopen) X(freopen64) X(setmntent) X(mkstemp)   \
  X(mkostemp) X(mkstemps) X(mkostemps) X(mkstemp64) X(mkostemp64) X(mkstemps64)        \
  X(mkostemps64) X(mkdtemp) X(mknod) X(mknodat) X(mkfifo) X(mkfifoat) X(__xmknod)       \
  X(__xmknodat) X(futimesat) X(ioctl) X(posix_spawn_file_actions_addopen) \
  X(sendto) X(sendmsg)

enum class Next : int {
#define QEL_ENUM(name) name,
  QEL_NEXT_SLOTS(QEL_ENUM)
#undef QEL_ENUM
  kCount
};

inline constexpr size_t kNextSlots = static_cast<size_t>(Next::kCount);

// The next-function cells, indexed by Next (core/native.cc owns them).
extern void* g_next[kNextSlots];

// The slot's current value without resolving it (null when unresolved). The
// cells are plain pointers that early calls may race on; every racer stores
// the same value, so a relaxed load is enough.
inline void* next_peek(Next slot) { return __atomic_load_n(&g_next[static_cast<size_t>(slot)], __ATOMIC_RELAXED); }

// Resolves the slot on first use (dlsym in the next object) and returns it;
// logs "failed to load func %s" and returns null when the name is missing.
void* next_resolve(Next slot);

// Name of the function a slot stands for.
const char* next_name(Next slot);

// Typed form of next_resolve().
template <typename Fn>
inline Fn next_fn(Next slot) {
  return reinterpret_cast<Fn>(next_resolve(slot));
}

// Looks a name up in the C-library handle (opening it first when needed);
// logs "failed to load libc func %s" and returns null when it is missing.
void* native_lookup(const char* name);

// Returns the native pointer in `cell`, filling it from the C library when it
// is still null; null with errno ENOSYS when the name cannot be found.
template <typename Fn>
Fn ensure_native(Fn& cell, const char* name) {
  Fn fn = __atomic_load_n(&cell, __ATOMIC_RELAXED);
  if (fn != nullptr) return fn;
  int saved = errno;
  fn = reinterpret_cast<Fn>(native_lookup(name));
  if (fn == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  __atomic_store_n(&cell, fn, __ATOMIC_RELAXED);
  errno = saved;
  return fn;
}

// Reaches the real open, open64 or openat while its slot is still unresolved
// (calls from the loader or other libraries' constructors), through the raw
// openat system call. Returns false for any other slot, whose caller must
// resolve it; *result and errno are the call's otherwise.
bool early_open(Next slot, int dirfd, const char* path, int flags, mode_t mode, int* result);

}  // namespace qel
