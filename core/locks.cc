// The policy spin lock, the general lock, and what keeps every lock of the
// library usable in the child of a fork.
#include "core/locks.h"

#include <pthread.h>

#include "core/internal.h"
#include "core/locks.h"

namespace qel {
namespace {

uint32_t g_policy_lock;  // 0 free, 1 held
pthread_mutex_t g_general_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr int kMaxForkMutexes = 16;
pthread_mutex_t* g_fork_mutexes[kMaxForkMutexes];
int g_fork_mutex_count;
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

void free_mutex(pthread_mutex_t* m) {
  // A mutex held by a thread that does not exist in the child can never be
  // released there: put it back to its initial state. No call is made, so
  // this stays async-signal-safe.
  static const pthread_mutex_t kInit = PTHREAD_MUTEX_INITIALIZER;
  qellib_memcpy(m, &kInit, sizeof kInit);
}

void atfork_child() { reset_locks_in_child(); }

void install_once() { pthread_atfork(nullptr, nullptr, atfork_child); }

}  // namespace

void register_fork_mutex(pthread_mutex_t* m) {
  qellib_lock();
  if (g_fork_mutex_count < kMaxForkMutexes) g_fork_mutexes[g_fork_mutex_count++] = m;
  qellib_unlock();
}

void install_fork_handlers() { pthread_once(&g_atfork_once, install_once); }

void reset_locks_in_child() {
  __atomic_store_n(&g_policy_lock, 0u, __ATOMIC_RELEASE);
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
  for (;;) {
    if (__atomic_exchange_n(&g_policy_lock, 1u, __ATOMIC_ACQUIRE) == 0) return;
    while (__atomic_load_n(&g_policy_lock, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
  }
}

QEL_API void qellib_policy_unlock(void) {
  // A sequentially consistent store: everything done under the lock is
  // visible before the lock reads free (a full barrier, then the store).
  __atomic_store_n(&g_policy_lock, 0u, __ATOMIC_SEQ_CST);
}

QEL_API void qellib_reset_policy_spinlock(void) {
  __atomic_store_n(&g_policy_lock, 0u, __ATOMIC_RELEASE);
  qellib_debug("%s", "");
  qellib_debug("%d <<< %s >>>", current_pid(), "qellib_reset_policy_spinlock");
}

QEL_API int qellib_lock(void) { return pthread_mutex_lock(&g_general_lock); }

QEL_API int qellib_unlock(void) { return pthread_mutex_unlock(&g_general_lock); }

}  // extern "C"
