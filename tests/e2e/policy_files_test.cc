// Policy, identity and system files that are not what they should be: a
// FIFO in their place must not hold a program at start-up, and files that
// the agent rewrites under a busy workload (in place or by rename) must
// never be taken torn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/file_support.h"

namespace qeltest {
namespace {

inline constexpr const char* kPolicyRewrite = QEL_BUILD_DIR "/bin/qeltest_policy_rewrite";

// Every program of the workload starts when a file the library reads at
// start-up is a FIFO: the policy files under the runtime directory, and the
// password file (a FIFO bind-mounted over it).
TEST(PolicyFiles, AFifoInPlaceOfAFileHoldsNoProgram) {
  FileWorkload w;
  const std::string fifo_over_passwd =
      "mkfifo /.orvane/passwd.fifo && mount --bind /.orvane/passwd.fifo /etc/passwd";
  struct Case {
    const char* what;
    std::string setup;
  } kCases[] = {
      {"container information", "rm -f /.orvane/cont/cont.info && mkfifo /.orvane/cont/cont.info"},
      {"mode record", "rm -f /.orvane/mode/mode.dat && mkfifo /.orvane/mode/mode.dat"},
      {"runtime policy", "rm -f /.orvane/rtpol/files.json && mkfifo /.orvane/rtpol/files.json"},
      {"image profile", "mkfifo /.orvane/cont/policy.dat"},
      {"password file", fifo_over_passwd},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    QelrunOptions o;
    o.policy_dir = w.policy_dir();
    o.setup = {c.setup};
    o.timeout_ms = 20000;
    // id looks the user up (the password file); the shell starts a second
    // program, whose start reads every file again.
    QelrunResult r = run_qelrun({"/bin/sh", "-c", "id -u && /bin/true && echo done"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\ndone\n");
  }
}

// The workload must see the whole policy at every moment: 0 wrong verdicts
// in its own opens and in the children it starts, for a rewrite in place and
// for a rewrite by rename.
TEST(PolicyFiles, RewritesUnderABusyWorkloadNeverTearThePolicy) {
  FileWorkload w;
  for (const char* how : {"inplace", "rename"}) {
    SCOPED_TRACE(how);
    QelrunOptions o;
    o.policy_dir = w.policy_dir();
    o.timeout_ms = 60000;
    QelrunResult r = run_qelrun({kPolicyRewrite, how, "3", w.blocked(), w.path("ro/f"), kFileOps}, o);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_NE(r.out.find("wrong=0 failed=0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("writer=0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("children=0 "), std::string::npos) << r.out;
    EXPECT_EQ(read_file(w.path("ro/f")), "ro\n");
  }
}

}  // namespace
}  // namespace qeltest
