// Descriptor and clock interposers.
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>

#include "hooks/hook.h"

using namespace qel;

// Exists only under an old version on current C libraries; never declared.
extern "C" int stime(const time_t* t);

extern "C" {

QEL_API int dup2(int oldfd, int newfd) {
  QEL_HOOK_ENTER("dup2");
  QEL_HOOK_NEXT(dup2, -1);
  return next(oldfd, newfd);
}

QEL_API int dup3(int oldfd, int newfd, int flags) {
  QEL_HOOK_ENTER("dup3");
  QEL_HOOK_NEXT(dup3, -1);
  return next(oldfd, newfd, flags);
}

QEL_API int fcntl(int fd, int cmd, ...) {
  // Every fcntl argument is passed in one integer register: an int, a long or
  // a pointer read as a pointer reaches the real function unchanged.
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  QEL_HOOK_ENTER("fcntl");
  QEL_HOOK_NEXT(fcntl, -1);
  return next(fd, cmd, arg);
}

QEL_API int close(int fd) {
  void* p = next_peek(Next::close);
  if (p == nullptr && _C_close == nullptr && !marker_is_set()) {
    // Called before anything is resolved (by the loader or another
    // library's constructor): the system call itself.
    qellib_debug("%d <<< %s fd=%d use direct system call.", current_pid(), "close", fd);
    return qellib_direct_close(fd);
  }
  QEL_HOOK_ENTER("close");
  QEL_HOOK_NEXT(close, -1);
  return next(fd);
}

QEL_API int stime(const time_t* t) {
  QEL_HOOK_ENTER("stime");
  QEL_HOOK_NEXT(stime, -1);
  return next(t);
}

QEL_API int clock_settime(clockid_t clk, const struct timespec* ts) {
  QEL_HOOK_ENTER("clock_settime");
  QEL_HOOK_NEXT(clock_settime, -1);
  return next(clk, ts);
}

QEL_API int settimeofday(const struct timeval* tv, const struct timezone* tz) {
  QEL_HOOK_ENTER("settimeofday");
  QEL_HOOK_NEXT(settimeofday, -1);
  return next(tv, tz);
}

}  // extern "C"
