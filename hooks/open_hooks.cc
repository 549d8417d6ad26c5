// Open interposers.
#include <fcntl.h>
#include <stdio.h>

#include "hooks/hook.h"

using namespace qel;

namespace {

// The mode argument exists only when the flags create a file.
inline bool open_takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The common road of open, open64 and openat once the arguments are read:
// the early road while the slot is unresolved, then the real function.
int forward_open(Next slot, const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  int early;
  if (next_peek(slot) == nullptr && early_open(slot, dirfd, path, flags, mode, &early)) return early;
  QEL_HOOK_ENTER(name);
  if (slot == Next::openat) {
    auto next = hook_next<int (*)(int, const char*, int, ...)>(slot);
    return next != nullptr ? next(dirfd, path, flags, mode) : -1;
  }
  auto next = hook_next<int (*)(const char*, int, ...)>(slot);
  return next != nullptr ? next(path, flags, mode) : -1;
}

}  // namespace

// Reads the mode argument that follows `last` when the flags create a file.
#define QEL_OPEN_MODE(flags, last)                \
  mode_t mode = 0;                                \
  if (open_takes_mode(flags)) {                   \
    va_list ap;                                   \
    va_start(ap, last);                           \
    mode = static_cast<mode_t>(va_arg(ap, int)); \
    va_end(ap);                                   \
  }

extern "C" {

QEL_API int open(const char* path, int flags, ...) {
  QEL_OPEN_MODE(flags, flags);
  return forward_open(Next::open, "open", AT_FDCWD, path, flags, mode);
}

QEL_API int open64(const char* path, int flags, ...) {
  QEL_OPEN_MODE(flags, flags);
  return forward_open(Next::open64, "open64", AT_FDCWD, path, flags, mode);
}

QEL_API int openat(int dirfd, const char* path, int flags, ...) {
  QEL_OPEN_MODE(flags, flags);
  return forward_open(Next::openat, "openat", dirfd, path, flags, mode);
}

QEL_API FILE* fopen(const char* path, const char* mode) {
  QEL_HOOK_ENTER("fopen");
  QEL_HOOK_NEXT(fopen, nullptr);
  return next(path, mode);
}

QEL_API FILE* fopen64(const char* path, const char* mode) {
  QEL_HOOK_ENTER("fopen64");
  QEL_HOOK_NEXT(fopen64, nullptr);
  return next(path, mode);
}

}  // extern "C"
