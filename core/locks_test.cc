// The policy lock, the general lock and the locks' state in a forked child.
#include "core/locks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// Forks while another thread holds the given locks; the child must be able to
// take every one of them at once and exit 0.
int fork_while_held(pthread_mutex_t* extra) {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    qellib_policy_lock();
    qellib_lock();
    if (extra != nullptr) pthread_mutex_lock(extra);
    held = true;
    while (!release) std::this_thread::yield();
    if (extra != nullptr) pthread_mutex_unlock(extra);
    qellib_unlock();
    qellib_policy_unlock();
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
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

pthread_mutex_t g_registered = PTHREAD_MUTEX_INITIALIZER;

TEST(ForkChild, EveryLockIsUsableAfterAnyFork) {
  qel::install_fork_handlers();
  qel::register_fork_mutex(&g_registered);
  EXPECT_EQ(fork_while_held(nullptr), 0);
  EXPECT_EQ(fork_while_held(&g_registered), 0);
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
