// Library locks: the policy spin lock, the general mutex and the registry of
// mutexes that a forked child must find usable.
#pragma once

#include <pthread.h>

#include "qellib/core.h"

namespace qel {

// Holds the policy lock for the scope.
class PolicyLockGuard {
 public:
  PolicyLockGuard() { qellib_policy_lock(); }
  ~PolicyLockGuard() { qellib_policy_unlock(); }
  PolicyLockGuard(const PolicyLockGuard&) = delete;
  PolicyLockGuard& operator=(const PolicyLockGuard&) = delete;
};

// True when the calling thread holds the policy lock.
bool policy_lock_held_by_me();

// Takes the policy lock when it is or becomes free within a bounded wait (a
// few thousand tries, yielding the processor between them); false when it
// stayed held. For code that interrupted the library's own work on this
// thread and so must never wait without bound: the holder may be waiting for
// a lock this thread holds.
bool policy_lock_try_bounded();

// True while the holder of the policy lock is replacing the state it guards
// (the policies, the container information, the shell list): code that
// interrupted that work on the same thread must not read the state.
bool policy_state_rebuilding();

// Marks the scope as a rebuild of the state the policy lock guards; the
// caller holds the lock. Marks nest.
class PolicyRebuildMark {
 public:
  PolicyRebuildMark();
  ~PolicyRebuildMark();
  PolicyRebuildMark(const PolicyRebuildMark&) = delete;
  PolicyRebuildMark& operator=(const PolicyRebuildMark&) = delete;
};

// Holds the policy lock for the scope and marks it as a rebuild (a reload
// of the container information and the policies).
class PolicyRebuildGuard {
 public:
  PolicyRebuildGuard() = default;
  PolicyRebuildGuard(const PolicyRebuildGuard&) = delete;
  PolicyRebuildGuard& operator=(const PolicyRebuildGuard&) = delete;

 private:
  PolicyLockGuard lock_;  // declared first: the mark lies inside the lock
  PolicyRebuildMark mark_;
};

// Holds the policy lock for the scope unless the calling thread holds it
// already (code that may run from a signal handler or an exit handler that
// interrupted the library's own locked work, which must not wait for itself).
class PolicyLockUnlessHeld {
 public:
  PolicyLockUnlessHeld() : taken_(!policy_lock_held_by_me()) {
    if (taken_) qellib_policy_lock();
  }
  ~PolicyLockUnlessHeld() {
    if (taken_) qellib_policy_unlock();
  }
  PolicyLockUnlessHeld(const PolicyLockUnlessHeld&) = delete;
  PolicyLockUnlessHeld& operator=(const PolicyLockUnlessHeld&) = delete;

 private:
  bool taken_;
};

// Holds a mutex for the scope.
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~MutexGuard() { pthread_mutex_unlock(m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Holds the general lock for the scope.
class GeneralLockGuard {
 public:
  GeneralLockGuard() { qellib_lock(); }
  ~GeneralLockGuard() { qellib_unlock(); }
  GeneralLockGuard(const GeneralLockGuard&) = delete;
  GeneralLockGuard& operator=(const GeneralLockGuard&) = delete;
};

// Registers a statically initialised default mutex of the library that the
// child of any fork must find free; up to a small fixed number.
void register_fork_mutex(pthread_mutex_t* m);

// Work of a subsystem around every fork: prepare runs in the forking thread
// before the fork (after the policy lock is taken), parent and child after it
// (before the policy lock is released or reset). Handlers run in the order
// registered for prepare and in reverse order afterwards, so locks taken in
// prepare keep the library's lock order. Up to a small fixed number.
struct ForkHandlers {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};
void register_fork_handlers(const ForkHandlers& handlers);

// Installs the fork handlers once (pthread_atfork); called by start-up.
void install_fork_handlers();

// What the child of a fork runs after the registered child handlers: frees
// the core's locks and every registered mutex (the subsystems reset their own
// lock-like flags in their handlers). Async-signal-safe: it only stores into
// the lock words.
void reset_locks_in_child();

// Robust, process-shared mutex as the path decision cache uses it.
int robust_mutex_init(pthread_mutex_t* m);
// Locks it; a lock whose owner died is made consistent and counts as taken.
int robust_mutex_lock(pthread_mutex_t* m);

}  // namespace qel
