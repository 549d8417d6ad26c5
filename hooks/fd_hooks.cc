// Descriptor and clock interposers. They never refuse: the descriptor hooks
// tell the reverse-shell detector which descriptors appear and go, and the
// clock hooks report a change of the system clock before making it.
//
// The descriptor hooks may run in a signal handler that interrupted the
// library: the detector's lists change without locks there, and a policy
// question that would wait for the interrupted code is left to exec time.
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>

#include "engine/clock_caps.h"
#include "engine/file_internal.h"
#include "engine/plugins.h"
#include "engine/revshell_internal.h"
#include "hooks/hook.h"
#include "qellib/revshell.h"

using namespace qel;

// Exists only under an old version on current C libraries; never declared.
extern "C" int stime(const time_t* t);

namespace {

// After a successful duplication onto newfd: whatever newfd was is gone, and
// what it is now may be registered.
void note_duplicate(int newfd) {
  if (!marker_is_set() || g_ctx.fnwarden || !revshell_active()) return;
  ErrnoSaver keep;
  revshell_forget_fd(newfd);
  revshell_note_fd(newfd, nullptr);
}

// The clock audit before a change to `seconds` (null: nothing is changed).
void clock_report(const time_t* seconds) {
  if (!may_judge() || g_ctx.fnwarden) return;
  ErrnoSaver keep;
  JudgingScope judging;
  audit_clock_change(seconds);
}

}  // namespace

extern "C" {

QEL_API int dup2(int oldfd, int newfd) {
  QEL_HOOK_ENTER("dup2");
  QEL_HOOK_NEXT(dup2, -1);
  int r = next(oldfd, newfd);
  if (r >= 0) note_duplicate(r);
  return r;
}

QEL_API int dup3(int oldfd, int newfd, int flags) {
  QEL_HOOK_ENTER("dup3");
  QEL_HOOK_NEXT(dup3, -1);
  int r = next(oldfd, newfd, flags);
  if (r >= 0) note_duplicate(r);
  return r;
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
  int r = next(fd, cmd, arg);
  // F_DUPFD_CLOEXEC gives a descriptor no executed program keeps.
  if (cmd == F_DUPFD && r >= 0) note_duplicate(r);
  return r;
}

}  // extern "C"

namespace {

[[gnu::noinline]] int full_close(int fd) {
  void* p = next_peek(Next::close);
  if (p == nullptr && _C_close == nullptr && !marker_is_set()) {
    // Called before anything is resolved (by the loader or another
    // library's constructor): the system call itself.
    qellib_debug("%d <<< %s fd=%d use direct system call.", current_pid(), "close", fd);
    return qellib_direct_close(fd);
  }
  QEL_HOOK_ENTER("close");
  QEL_HOOK_NEXT(close, -1);
  if (marker_is_set() && revshell_active()) revshell_forget_fd(fd);
  return next(fd);
}

}  // namespace

extern "C" {

QEL_API int close(int fd) {
  // Without the reverse-shell check no list holds a descriptor to forget.
  if (auto fast = forward_unjudged<decltype(&close)>(Next::close, CTL_BLOCK_REVERSE_SHELL)) return fast(fd);
  return full_close(fd);
}

QEL_API int stime(const time_t* t) {
  QEL_HOOK_ENTER("stime");
  QEL_HOOK_NEXT(stime, -1);
  int saved = errno;
  if (t != nullptr) clock_report(t);
  errno = saved;
  return next(t);
}

QEL_API int clock_settime(clockid_t clk, const struct timespec* ts) {
  QEL_HOOK_ENTER("clock_settime");
  QEL_HOOK_NEXT(clock_settime, -1);
  int saved = errno;
  ts = opaque(ts);
  if (ts != nullptr) {
    time_t s = ts->tv_sec;
    clock_report(&s);
  }
  errno = saved;
  return next(clk, ts);
}

QEL_API int settimeofday(const struct timeval* tv, const struct timezone* tz) {
  QEL_HOOK_ENTER("settimeofday");
  QEL_HOOK_NEXT(settimeofday, -1);
  int saved = errno;
  // Only a time zone: the clock does not change.
  if (tv != nullptr) {
    time_t s = tv->tv_sec;
    clock_report(&s);
  }
  errno = saved;
  return next(tv, tz);
}

}  // extern "C"
