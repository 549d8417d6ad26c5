// The send of the vfork road: only a listener of the trusted user hears it,
// and a listener that is gone costs the child nothing (no SIGPIPE, no wait).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "audit/test_agent.h"
#include "engine/exec_internal.h"
#include "support/test_util.h"

namespace qeltest {
namespace {

TEST(VforkSend, OnlyTheTrustedUserHearsTheLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string path = dir.path() + "/qelaudit.sock";
  ForeignListener foreign;
  ASSERT_TRUE(foreign.start(path, 65534));
  const std::string line = "alert:{\"x\":1}\n";
  // Root is the agent's user: the listener run as nobody gets nothing...
  EXPECT_FALSE(qel::vfork_send(path.c_str(), 0, line.data(), line.size()));
  // ...and the same listener gets the line once its user is the trusted one,
  // so the refusal above comes from the user check alone.
  EXPECT_TRUE(qel::vfork_send(path.c_str(), 65534, line.data(), line.size()));
  EXPECT_EQ(foreign.stop(), static_cast<long>(line.size()));
}

TEST(VforkSend, ListenerThatIsGoneCostsNothing) {
  TempDir dir;
  std::string path = dir.path() + "/qelaudit.sock";
  const std::string line = "alert:{}\n";
  // Nobody at the path at all.
  EXPECT_FALSE(qel::vfork_send(path.c_str(), getuid(), line.data(), line.size()));
  // A listener that accepts and closes at once: a send into the closed
  // connection must not raise SIGPIPE (the test process would die of it).
  TestListener hangup;
  ASSERT_TRUE(hangup.start(path, TestListener::Mode::kHangUp));
  struct sigaction old;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  // More than a socket buffer holds: never delivered whole, never waited for.
  std::string big(1 << 20, 'x');
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(qel::vfork_send(path.c_str(), getuid(), big.data(), big.size())) << i;
  sigaction(SIGPIPE, &old, nullptr);
  hangup.stop();
}

}  // namespace
}  // namespace qeltest
