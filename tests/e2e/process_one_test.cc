// Process 1 of a container is often bash, which defines getenv and setenv of
// its own: the resource waits still read and clear the agent's
// announcements, and the library's switches are read, through the C library.
#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

TEST(ProcessOne, BashAsProcessOneWaitsAndClearsTheAnnouncements) {
  TempDir policy;
  // The image files are there already (no wait); the network queue never
  // comes, so the wait ends by time and leaves its placeholder.
  policy.write("image/files.dat", "");
  QelrunOptions o;
  o.policy_dir = policy.path();
  // The cache switch is read by process 1 too (its log line says so).
  o.env = {"TAVIK_MANAGE=1", "TAVIK_IPTABLES=1", "TAVIK_PATH_CACHE=no", "QELLIB_DEBUG=1"};
  QelrunResult r = run_qelrun({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/usr/bin/bash", "-c",
                               "echo \"pid=$$ manage=[$TAVIK_MANAGE] iptables=[$TAVIK_IPTABLES]\"; "
                               "test -d /.orvane/iptables && echo placeholder"},
                              o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pid=1 manage=[] iptables=[]\nplaceholder\n") << r.err;
  EXPECT_NE(r.err.find(" PID=1 path decision cache is off (TAVIK_PATH_CACHE)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qeltest
