// Native pointer table (_C_*), next-function table and the internal wrappers
// through which the library reaches the C library without its own interposers.
#include "core/native.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/internal.h"

extern "C" {
// These cells hold the C library's own functions, looked up through the libc handle rather than by
// search order. A cell is null until a lookup has filled it and stays null if that fails, so code
// that may run early must check it or go through ensure_native, as the wrappers below do.
QEL_API pid_t (*_C_fork)(void) = nullptr;
QEL_API int (*_C_execv)(const char*, char* const[]) = nullptr;
QEL_API int (*_C_open)(const char*, int, ...) = nullptr;
QEL_API ssize_t (*_C_read)(int, void*, size_t) = nullptr;
QEL_API int (*_C_close)(int) = nullptr;
QEL_API FILE* (*_C_fopen)(const char*, const char*) = nullptr;
QEL_API int (*_C_fseek)(FILE*, long, int) = nullptr;
QEL_API long (*_C_ftell)(FILE*) = nullptr;
QEL_API size_t (*_C_fread)(void*, size_t, size_t, FILE*) = nullptr;
QEL_API size_t (*_C_fwrite)(const void*, size_t, size_t, FILE*) = nullptr;
QEL_API char* (*_C_fgets)(char*, int, FILE*) = nullptr;
QEL_API struct passwd* (*_C_fgetpwent)(FILE*) = nullptr;
QEL_API int (*_C_fclose)(FILE*) = nullptr;
QEL_API int (*_C_mkdir)(const char*, mode_t) = nullptr;
QEL_API DIR* (*_C_opendir)(const char*) = nullptr;
QEL_API struct dirent* (*_C_readdir)(DIR*) = nullptr;
QEL_API int (*_C_closedir)(DIR*) = nullptr;
QEL_API int (*_C_connect)(int, const struct sockaddr*, socklen_t) = nullptr;
QEL_API uid_t (*_C_getuid)(void) = nullptr;
QEL_API uid_t (*_C_geteuid)(void) = nullptr;
QEL_API char* (*_C_realpath)(const char*, char*) = nullptr;
QEL_API pid_t (*_C_getpid)(void) = nullptr;
QEL_API pid_t (*_C_getppid)(void) = nullptr;
QEL_API ssize_t (*_C_readlink)(const char*, char*, size_t) = nullptr;
QEL_API struct passwd* (*_C_getpwuid)(uid_t) = nullptr;
QEL_API struct group* (*_C_getgrgid)(gid_t) = nullptr;
QEL_API int (*_C_dup2)(int, int) = nullptr;
QEL_API int (*_C_dup3)(int, int, int) = nullptr;
QEL_API int (*_C_fcntl)(int, int, ...) = nullptr;
QEL_API int (*_C_removexattr)(const char*, const char*) = nullptr;
QEL_API int (*_C_setxattr)(const char*, const char*, const void*, size_t, int) = nullptr;
}

namespace qel {

// Indexed by the value of Next. Null means not looked up yet or not found; next_resolve treats
// both alike and tries again.
void* g_next[kNextSlots];

namespace {

// The names come from the slot list by stringizing, and next_name indexes them with the slot's
// value, so the list order must agree with the values of Next.
constexpr const char* kNextNames[kNextSlots] = {
#define QEL_NAME(name) #name,
    QEL_NEXT_SLOTS(QEL_NAME)
#undef QEL_NAME
};

// The slots are plain pointer cells that early calls may race on; every racer
// stores the same value, so relaxed atomics are enough.
template <typename T>
T load_cell(T& cell) {
  return __atomic_load_n(&cell, __ATOMIC_RELAXED);
}
template <typename T>
void store_cell(T& cell, T value) {
  __atomic_store_n(&cell, value, __ATOMIC_RELAXED);
}

// Old symbols that this C library keeps only under a versioned name.
void* lookup_next(const char* name) {
  // RTLD_NEXT searches only the objects loaded after this one, so a name this library also defines
  // resolves to the implementation behind it, not back to itself.
  void* p = dlsym(RTLD_NEXT, name);
  if (p == nullptr && strcmp(name, "stime") == 0) p = dlvsym(RTLD_NEXT, name, "GLIBC_2.2.5");
  // The leading underscores limit the versioned retry to names such as __xstat and __lxstat64; a
  // plain lstat that is missing stays null.
  if (p == nullptr && strncmp(name, "__", 2) == 0 &&
      (strstr(name, "stat") != nullptr || strstr(name, "mknod") != nullptr))
    p = dlvsym(RTLD_NEXT, name, "GLIBC_2.2.5");
  return p;
}

// Does not return null: qellib_find_libc stores either a real handle or RTLD_NEXT. That matters
// because dlsym takes a null handle as RTLD_DEFAULT, whose global search could find an interposer
// instead of the C library.
void* libc_handle() {
  void* h = load_cell(g_ctx.libc_handle);
  if (h == nullptr) {
    qellib_find_libc();
    h = load_cell(g_ctx.libc_handle);
  }
  return h;
}

void* lookup_libc(const char* name) { return dlsym(libc_handle(), name); }

// Stores the result even when it is null, so a failed lookup overwrites an earlier value of the
// cell.
template <typename Fn>
void load_native(Fn& cell, const char* name) {
  Fn fn = reinterpret_cast<Fn>(lookup_libc(name));
  if (fn == nullptr) qellib_debug("failed to load libc func %s", name);
  store_cell(cell, fn);
}

// Unlike next_resolve, this looks the name up even when the slot is filled, and stores a null
// result too. Such a slot is tried again by next_resolve.
void load_next(Next slot) {
  void* p = lookup_next(next_name(slot));
  if (p == nullptr) qellib_debug("failed to load func %s", next_name(slot));
  store_cell(g_next[static_cast<size_t>(slot)], p);
}

}  // namespace

// Nothing is cached here; a caller that wants to keep the pointer stores it itself.
void* native_lookup(const char* name) {
  void* p = lookup_libc(name);
  if (p == nullptr) qellib_debug("failed to load libc func %s", name);
  return p;
}

const char* next_name(Next slot) { return kNextNames[static_cast<size_t>(slot)]; }

// After the first success this is a single load. A failure is not remembered, so each later call
// for a missing function repeats the lookup and the log line; callers must handle null.
void* next_resolve(Next slot) {
  void*& cell = g_next[static_cast<size_t>(slot)];
  void* p = load_cell(cell);
  if (p != nullptr) return p;
  p = lookup_next(next_name(slot));
  if (p == nullptr) {
    qellib_debug("failed to load func %s", next_name(slot));
    return nullptr;
  }
  store_cell(cell, p);
  return p;
}

}  // namespace qel

using namespace qel;

extern "C" {

// Opening a library that is already loaded returns its existing handle and raises its reference
// count. The handle is not closed here, so pointers taken from it stay valid.
QEL_API void qellib_find_libc(void) {
  static const char* const kCandidates[] = {"libc.so.6"};
  for (const char* name : kCandidates) {
    void* h = dlopen(name, RTLD_LAZY);
    if (h != nullptr) {
      store_cell(g_ctx.libc_handle, h);
      qellib_debug("found libc library '%s' handle=%p", name, h);
      return;
    }
  }
  // A handle found earlier is kept. Otherwise RTLD_NEXT stands in, which dlsym accepts in place of
  // a handle, so lookups still skip this library's own definitions.
  if (load_cell(g_ctx.libc_handle) == nullptr) {
    qellib_debug("libc library was not found");
    store_cell(g_ctx.libc_handle, RTLD_NEXT);
  }
}

// Null before the first search, and possibly RTLD_NEXT afterwards, which is no real handle and
// must not be passed to dlclose.
QEL_API void* qellib_get_libc(void) { return load_cell(g_ctx.libc_handle); }

// Fills both tables ahead of use, so that later calls find their pointers ready instead of
// searching for them. A function that is missing is logged and leaves a null cell; the remaining
// ones are still loaded.
QEL_API void qellib_loadfuncs(void) {
  if (load_cell(g_ctx.libc_handle) == nullptr) qellib_find_libc();
  qellib_debug3("begin to load libc functions");
// One name gives both the cell and the symbol text: QEL_LOAD(open) becomes load_native(_C_open,
// "open"), so the two cannot drift apart.
#define QEL_LOAD(name) load_native(_C_##name, #name);
  QEL_LOAD(fork) QEL_LOAD(execv) QEL_LOAD(open) QEL_LOAD(read) QEL_LOAD(close)
  QEL_LOAD(fopen) QEL_LOAD(fseek) QEL_LOAD(ftell) QEL_LOAD(fread) QEL_LOAD(fwrite)
  QEL_LOAD(fgets) QEL_LOAD(fgetpwent) QEL_LOAD(fclose) QEL_LOAD(mkdir) QEL_LOAD(opendir)
  QEL_LOAD(readdir) QEL_LOAD(closedir) QEL_LOAD(connect) QEL_LOAD(getuid) QEL_LOAD(geteuid)
  QEL_LOAD(realpath) QEL_LOAD(getpid) QEL_LOAD(getppid) QEL_LOAD(readlink)
  QEL_LOAD(getpwuid) QEL_LOAD(getgrgid)
  qellib_debug("completed to load libc functions");
  qellib_debug3("begin to load functions");
  static constexpr Next kFirst[] = {
      Next::fork,     Next::execl,     Next::execlp,    Next::execle,      Next::execv,
      Next::execve,   Next::execveat,  Next::execvp,    Next::execvpe,     Next::fexecve,
      Next::system,   Next::popen,     Next::open,      Next::close,       Next::open64,
      Next::openat,   Next::fopen,     Next::fclose,    Next::unlink,      Next::unlinkat,
      Next::rmdir,    Next::rename,    Next::renameat,  Next::renameat2,   Next::chmod,
      Next::chown,    Next::fchmodat,  Next::fchownat,  Next::truncate64,  Next::truncate,
      Next::creat,    Next::creat64,   Next::removexattr, Next::setxattr};
  for (Next s : kFirst) load_next(s);
  QEL_LOAD(removexattr) QEL_LOAD(setxattr)
#undef QEL_LOAD
  static constexpr Next kSecond[] = {
      Next::mkdir,   Next::mkdirat, Next::symlink,     Next::symlinkat, Next::utimensat,
      Next::bind,    Next::connect, Next::shutdown,    Next::accept,    Next::accept4,
      Next::getaddrinfo, Next::__xstat, Next::__lxstat, Next::statx,    Next::lstat,
      Next::__xstat64, Next::__lxstat64, Next::dup2,   Next::dup3,      Next::fcntl,
      Next::stime,   Next::clock_settime, Next::settimeofday};
  for (Next s : kSecond) load_next(s);
  qellib_debug3("completed to load functions");
}

// Goes through the native pointer so that the library's own file access does not enter its
// interposed open. The mode is passed whatever the flags are; the C library uses it only when a
// file may be created. A function that cannot be found is reported as ENOSYS, as in the wrappers
// below.
QEL_API int qellib_internal_open(const char* path, int flags, mode_t mode) {
  auto fn = ensure_native(_C_open, "open");
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return fn(path, flags, mode);
}

QEL_API FILE* qellib_internal_fopen(const char* path, const char* mode) {
  auto fn = ensure_native(_C_fopen, "fopen");
  if (fn == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  return fn(path, mode);
}

QEL_API int qellib_internal_connect(int fd, const struct sockaddr* addr, socklen_t len) {
  auto fn = ensure_native(_C_connect, "connect");
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return fn(fd, addr, len);
}

// This is still the C library's fork, so handlers installed with pthread_atfork run around it; a
// raw system call would skip them and leave the locks as they were.
QEL_API pid_t qellib_internal_fork(void) {
  auto fn = ensure_native(_C_fork, "fork");
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return fn();
}

QEL_API int qellib_internal_execv(const char* path, char* const argv[]) {
  auto fn = ensure_native(_C_execv, "execv");
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return fn(path, argv);
}

// Takes its function from the next-function table, not the native one. The first argument of
// __xstat selects the layout of struct stat and must suit the structure this code is compiled
// with.
QEL_API int qellib_internal_stat(const char* path, struct stat* buf) {
  using XstatFn = int (*)(int, const char*, struct stat*);
  auto fn = next_fn<XstatFn>(Next::__xstat);
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return fn(1, path, buf);
}

// Copies upwards one byte at a time, so overlapping ranges are correct only when dst lies below
// src. It calls nothing, which the reset of mutexes in a forked child relies on.
QEL_API void* qellib_memcpy(void* dst, const void* src, size_t n) {
  // A volatile byte loop: the compiler must not turn it back into a call to memcpy.
  volatile unsigned char* d = static_cast<volatile unsigned char*>(dst);
  const volatile unsigned char* s = static_cast<const volatile unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}

// Needs no loaded pointer and passes by any interposed close; failures arrive as -1 with errno
// set.
QEL_API int qellib_direct_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

}  // extern "C"

namespace qel {

// The return value says whether the slot was handled, not whether the open succeeded: a failed
// open returns true with -1 in *result. For other slots *result is left untouched, and the caller
// must go on by another way.
bool early_open(Next slot, int dirfd, const char* path, int flags, mode_t mode, int* result) {
  switch (slot) {
    case Next::open:
    case Next::open64:
      // The raw call, as the C library's own open does it: nothing the host
      // program defines can stand in for it.
      dirfd = AT_FDCWD;
      [[fallthrough]];
    case Next::openat: {
      long r = syscall(SYS_openat, dirfd, path, flags, mode);
      *result = static_cast<int>(r);  // syscall() already maps failures to -1 and errno
      return true;
    }
    default:
      return false;
  }
}

}  // namespace qel
