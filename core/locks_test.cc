// The policy lock, the general lock and the locks' state in a forked child.
#include "core/locks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qellib/core.h"

namespace {

TEST(PolicyLock, SerialisesThreads) {
  // A plain counter updated in a read-pause-write pattern loses updates
  // unless the lock really excludes the other threads.
  long counter = 0;
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        qel::PolicyLockGuard g;
        long v = counter;
        __asm__ volatile("" ::: "memory");
        counter = v + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// The bounded take used from signal handlers: it takes a free lock, gives
// up (instead of waiting on) a lock another thread keeps, and succeeds once
// that thread lets go within the bound.
TEST(PolicyLock, BoundedTakeNeverWaitsForAHolderThatStays) {
  ASSERT_TRUE(qel::policy_lock_try_bounded());
  EXPECT_TRUE(qel::policy_lock_held_by_me());
  qellib_policy_unlock();

  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    qel::PolicyLockGuard g;
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(qel::policy_lock_try_bounded());
  EXPECT_FALSE(qel::policy_lock_held_by_me());
  release = true;
  holder.join();
  ASSERT_TRUE(qel::policy_lock_try_bounded());
  qellib_policy_unlock();
}

TEST(PolicyLock, RebuildMarksNestAndEndWithTheirScope) {
  EXPECT_FALSE(qel::policy_state_rebuilding());
  {
    qel::PolicyRebuildGuard outer;
    EXPECT_TRUE(qel::policy_lock_held_by_me());
    {
      qel::PolicyRebuildMark inner;
      EXPECT_TRUE(qel::policy_state_rebuilding());
    }
    // The outer rebuild is still going on.
    EXPECT_TRUE(qel::policy_state_rebuilding());
  }
  EXPECT_FALSE(qel::policy_state_rebuilding());
  EXPECT_FALSE(qel::policy_lock_held_by_me());
}

int wait_child(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Forks while another thread holds the general lock (and the given mutex);
// the child must be able to take every lock of the library and exit 0.
int fork_while_held(pthread_mutex_t* extra) {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    qellib_lock();
    if (extra != nullptr) pthread_mutex_lock(extra);
    held = true;
    while (!release) std::this_thread::yield();
    if (extra != nullptr) pthread_mutex_unlock(extra);
    qellib_unlock();
  });
  while (!held) std::this_thread::yield();
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);  // a lock that stayed held would hang the child: fail instead
    qellib_policy_lock();
    qellib_lock();
    if (extra != nullptr) pthread_mutex_lock(extra);
    _exit(0);
  }
  release = true;
  holder.join();
  return wait_child(pid);
}

pthread_mutex_t g_registered = PTHREAD_MUTEX_INITIALIZER;

TEST(ForkChild, EveryLockIsUsableAfterAnyFork) {
  qel::install_fork_handlers();
  qel::register_fork_mutex(&g_registered);
  EXPECT_EQ(fork_while_held(nullptr), 0);
  EXPECT_EQ(fork_while_held(&g_registered), 0);
}

TEST(ForkChild, ForkWaitsForAPolicyPassInProgress) {
  // Another thread is in the middle of a pass (state 1) when main forks: the
  // fork waits for the pass, so the child sees it finished (state 2) and can
  // take the lock itself.
  qel::install_fork_handlers();
  int state = 0;
  std::atomic<bool> in_pass{false};
  std::thread pass([&] {
    qellib_policy_lock();
    state = 1;
    in_pass = true;
    usleep(50000);
    state = 2;
    qellib_policy_unlock();
  });
  while (!in_pass) std::this_thread::yield();
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    qellib_policy_lock();
    _exit(state == 2 ? 0 : 1);
  }
  pass.join();
  EXPECT_EQ(wait_child(pid), 0);
}

TEST(ForkChild, ForkRightAfterReleasingTheLockWaitsForTheNextHolder) {
  // The forking thread held the lock a moment before the fork, and another
  // thread takes it as soon as it is free: the fork must not mistake the new
  // holder's lock for its own and hand the child a pass half done.
  qel::install_fork_handlers();
  std::atomic<int> state{0};
  std::atomic<bool> stop{false};
  std::thread passes([&] {
    while (!stop) {
      qellib_policy_lock();
      state = 1;
      for (int i = 0; i < 200; ++i) __builtin_ia32_pause();
      state = 0;
      qellib_policy_unlock();
    }
  });
  // Bounded by forks and by time: on few cores the unfair spin lock can keep
  // the forking thread waiting for long stretches.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int torn = 0;
  for (int i = 0; i < 2000 && torn == 0 && std::chrono::steady_clock::now() < until; ++i) {
    qellib_policy_lock();
    qellib_policy_unlock();
    pid_t pid = fork();
    if (pid == 0) _exit(state.load() == 0 ? 0 : 1);
    if (wait_child(pid) != 0) ++torn;
  }
  stop = true;
  passes.join();
  EXPECT_EQ(torn, 0);
}

TEST(ForkChild, ForkFromInsideThePolicyLockDoesNotWaitForItself) {
  // A fork made by the holder itself (a signal handler interrupting our own
  // code): no self-deadlock, and the child can take the lock.
  qel::install_fork_handlers();
  qellib_policy_lock();
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    qellib_policy_lock();
    _exit(0);
  }
  qellib_policy_unlock();
  EXPECT_EQ(wait_child(pid), 0);
}

TEST(RobustMutex, OwnerDeathDoesNotBlockLaterUsers) {
  pthread_mutex_t m;
  ASSERT_EQ(qel::robust_mutex_init(&m), 0);
  std::thread([&] { EXPECT_EQ(qel::robust_mutex_lock(&m), 0); }).join();  // dies holding it
  EXPECT_EQ(qel::robust_mutex_lock(&m), EOWNERDEAD);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  // Marked consistent: the next user gets it normally.
  EXPECT_EQ(qel::robust_mutex_lock(&m), 0);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  pthread_mutex_destroy(&m);
}

}  // namespace
