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

}  // namespace

extern "C" {

QEL_API int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (open_takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int early;
  if (next_peek(Next::open) == nullptr && early_open(Next::open, AT_FDCWD, path, flags, mode, &early))
    return early;
  QEL_HOOK_ENTER("open");
  QEL_HOOK_NEXT(open, -1);
  return next(path, flags, mode);
}

QEL_API int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (open_takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int early;
  if (next_peek(Next::open64) == nullptr &&
      early_open(Next::open64, AT_FDCWD, path, flags, mode, &early))
    return early;
  QEL_HOOK_ENTER("open64");
  QEL_HOOK_NEXT(open64, -1);
  return next(path, flags, mode);
}

QEL_API int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (open_takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int early;
  if (next_peek(Next::openat) == nullptr &&
      early_open(Next::openat, dirfd, path, flags, mode, &early))
    return early;
  QEL_HOOK_ENTER("openat");
  QEL_HOOK_NEXT(openat, -1);
  return next(dirfd, path, flags, mode);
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
