// The policy spin lock, the general lock, and what keeps every lock of the
// library usable in the child of a fork.
#include "core/locks.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/context.h"
#include "core/internal.h"
#include "core/reentry.h"

namespace qel {

__thread int g_judging_depth;

namespace {

// The policy lock word: 0 when free, else the holder's thread handle. One
// word, so "who holds it" can never be read apart from "is it held": a
// separate owner field lets a thread that held the lock a moment ago take a
// new holder's lock for its own.
static_assert(sizeof(pthread_t) == sizeof(uintptr_t), "a thread handle fits the lock word");
uintptr_t g_policy_lock;

uintptr_t self_word() { return static_cast<uintptr_t>(pthread_self()); }

constexpr int kSpinsBeforeYield = 1024;
pthread_mutex_t g_general_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr int kMaxForkMutexes = 16;
pthread_mutex_t* g_fork_mutexes[kMaxForkMutexes];
int g_fork_mutex_count;
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

constexpr int kMaxForkHandlers = 8;
ForkHandlers g_fork_handlers[kMaxForkHandlers];
int g_fork_handler_count;
bool g_fork_took_policy_lock;  // set in prepare, read after the fork

void free_mutex(pthread_mutex_t* m) {
  // A mutex held by a thread that does not exist in the child can never be
  // released there: put it back to its initial state. No call is made, so
  // this stays async-signal-safe.
  static const pthread_mutex_t kInit = PTHREAD_MUTEX_INITIALIZER;
  qellib_memcpy(m, &kInit, sizeof kInit);
}

int handler_count() {
  int n = __atomic_load_n(&g_fork_handler_count, __ATOMIC_ACQUIRE);
  return n < kMaxForkHandlers ? n : kMaxForkHandlers;
}

// A fork made while another thread is in the middle of a load pass would
// hand the child half-built policies that no later pass repairs: the forking
// thread waits for the policy lock first and holds it across the fork. A
// thread that already holds it (a fork from a signal handler that interrupted
// our own code) must not wait for itself; its child gets the state as it is.
void atfork_prepare() {
  // From here to the end of the fork this thread holds the library's locks:
  // a signal handler's open in that window takes the allocation-free road.
  __atomic_store_n(&g_judging_depth, g_judging_depth + 1, __ATOMIC_RELAXED);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  g_fork_took_policy_lock = !policy_lock_held_by_me();
  if (g_fork_took_policy_lock) qellib_policy_lock();
  for (int i = 0, n = handler_count(); i < n; ++i)
    if (g_fork_handlers[i].prepare != nullptr) g_fork_handlers[i].prepare();
}

void atfork_parent() {
  for (int i = handler_count() - 1; i >= 0; --i)
    if (g_fork_handlers[i].parent != nullptr) g_fork_handlers[i].parent();
  if (g_fork_took_policy_lock) qellib_policy_unlock();
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(&g_judging_depth, g_judging_depth - 1, __ATOMIC_RELAXED);
}

void atfork_child() {
  for (int i = handler_count() - 1; i >= 0; --i)
    if (g_fork_handlers[i].child != nullptr) g_fork_handlers[i].child();
  reset_locks_in_child();
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(&g_judging_depth, g_judging_depth - 1, __ATOMIC_RELAXED);
}

void install_once() { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); }

}  // namespace

bool policy_lock_held_by_me() {
  return __atomic_load_n(&g_policy_lock, __ATOMIC_ACQUIRE) == self_word();
}

bool policy_lock_try_bounded() {
  constexpr int kTries = 4096;
  const uintptr_t me = self_word();
  for (int i = 0; i < kTries; ++i) {
    uintptr_t expected = 0;
    if (__atomic_compare_exchange_n(&g_policy_lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return true;
    if (i < kSpinsBeforeYield)
      __builtin_ia32_pause();
    else
      syscall(SYS_sched_yield);
  }
  return false;
}

namespace {

// Rebuilds in progress: only the holder of the policy lock makes them, so
// this is 0 or the nesting depth of that holder's marks.
int g_rebuilding;  // atomic

}  // namespace

bool policy_state_rebuilding() { return __atomic_load_n(&g_rebuilding, __ATOMIC_RELAXED) != 0; }

PolicyRebuildMark::PolicyRebuildMark() {
  __atomic_add_fetch(&g_rebuilding, 1, __ATOMIC_RELAXED);
  // A signal handler on this thread sees the mark before any change.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

PolicyRebuildMark::~PolicyRebuildMark() {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&g_rebuilding, 1, __ATOMIC_RELAXED);
}

void register_fork_mutex(pthread_mutex_t* m) {
  qellib_lock();
  if (g_fork_mutex_count < kMaxForkMutexes) {
    g_fork_mutexes[g_fork_mutex_count] = m;
    __atomic_store_n(&g_fork_mutex_count, g_fork_mutex_count + 1, __ATOMIC_RELEASE);
  }
  qellib_unlock();
}

void register_fork_handlers(const ForkHandlers& handlers) {
  qellib_lock();
  if (g_fork_handler_count < kMaxForkHandlers) {
    g_fork_handlers[g_fork_handler_count] = handlers;
    __atomic_store_n(&g_fork_handler_count, g_fork_handler_count + 1, __ATOMIC_RELEASE);
  }
  qellib_unlock();
}

void install_fork_handlers() { pthread_once(&g_atfork_once, install_once); }

void reset_locks_in_child() {
  __atomic_store_n(&g_policy_lock, uintptr_t{0}, __ATOMIC_RELEASE);
  free_mutex(&g_general_lock);
  int n = __atomic_load_n(&g_fork_mutex_count, __ATOMIC_ACQUIRE);
  for (int i = 0; i < n && i < kMaxForkMutexes; ++i) free_mutex(g_fork_mutexes[i]);
}

int robust_mutex_init(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

int robust_mutex_lock(pthread_mutex_t* m) {
  int rc = pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) pthread_mutex_consistent(m);
  return rc;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API void qellib_policy_lock(void) {
  const uintptr_t me = self_word();
  for (;;) {
    uintptr_t expected = 0;
    if (__atomic_compare_exchange_n(&g_policy_lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    // Spin a little, then give the processor away: on few cores the holder
    // may be waiting for the very time slice a spinner would burn.
    for (int spins = 0; __atomic_load_n(&g_policy_lock, __ATOMIC_RELAXED) != 0; ++spins) {
      if (spins < kSpinsBeforeYield) {
        __builtin_ia32_pause();
      } else {
        syscall(SYS_sched_yield);
        spins = 0;
      }
    }
  }
}

QEL_API void qellib_policy_unlock(void) {
  // A sequentially consistent store: everything done under the lock is
  // visible before the lock reads free (a full barrier, then the store).
  __atomic_store_n(&g_policy_lock, uintptr_t{0}, __ATOMIC_SEQ_CST);
}

QEL_API void qellib_reset_policy_spinlock(void) {
  __atomic_store_n(&g_policy_lock, uintptr_t{0}, __ATOMIC_RELEASE);
  qellib_debug("%s", "");
  qellib_debug("%d <<< %s >>>", current_pid(), "qellib_reset_policy_spinlock");
}

QEL_API int qellib_lock(void) { return pthread_mutex_lock(&g_general_lock); }

QEL_API int qellib_unlock(void) { return pthread_mutex_unlock(&g_general_lock); }

}  // extern "C"
