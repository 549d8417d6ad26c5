// Which calls the exec checks judge: a multicall binary blocked under every
// name it is run by, and program names that do not exist answered as the
// kernel answers them, without a decision or an event.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

std::string resolved(const std::string& path) {
  char buf[4096];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

TEST(ExecNames, MulticallRuleBlocksEveryForm) {
  const std::string busybox = resolved("/bin/busybox");
  QEL_NEEDS_DYNAMIC_BUSYBOX();
  // Each call form of the binary; the shell reports each status.
  const std::string script =
      "/bin/busybox true; echo rc=$?; " + busybox + " true; echo rc=$?; busybox true; echo rc=$?";
  for (const char* rule : {"/bin/busybox", "/usr/bin/busybox", "busybox"}) {
    SCOPED_TRACE(rule);
    ExecRuntime rt(std::string(R"({"name": "no-busybox", "block_executables": [")") + rule +
                   "\"]}");
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.env = {"PATH=/usr/bin:/bin"};
    QelrunResult r = run_qelrun({"/bin/bash", "-c", script}, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "rc=126\nrc=126\nrc=126\n") << r.err;
    std::vector<std::string> a = alerts(r.events);
    EXPECT_EQ(a.size(), 3u) << testing::PrintToString(r.events);
    for (const auto& e : a) EXPECT_TRUE(contains(e, member("allow", 2))) << e;
  }
}

TEST(ExecNames, MissingProgramsAreNotJudged) {
  const std::string python = resolved(kPython);
  ExecRuntime rt(R"({"name": "few", "allow_executables": [")" + python + R"(", "/usr/bin/env"]})");
  const char* kRun =
      "import subprocess, sys\n"
      "try:\n"
      "    subprocess.run([sys.argv[1]])\n"
      "    print('ran')\n"
      "except PermissionError:\n"
      "    print('EACCES')\n"
      "except FileNotFoundError:\n"
      "    print('ENOENT')\n";
  struct Case {
    const char* name;
    std::vector<std::string> command;
    int status;
    const char* out;
    const char* err;  // text standard error must contain
    size_t alerts;
  } kCases[] = {
      // Python walks PATH itself: only the two directories that hold id
      // (/usr/bin, and /bin leading there) give a denial and an event.
      {"subprocess denied", {kPython, "-c", kRun, "id"}, 0, "EACCES\n", "", 2},
      // A name no directory holds fails as it would without the library.
      {"subprocess missing", {kPython, "-c", kRun, "qel-no-such-program"}, 0, "ENOENT\n", "", 0},
      // The C library's own search (env uses execvp), and a path with a '/'.
      {"execvp missing", {"/usr/bin/env", "qel-no-such-program"}, 127, "",
       "No such file or directory", 0},
      {"execve missing", {"/usr/bin/env", "/qel/no/such/program"}, 127, "",
       "No such file or directory", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.env = {"PATH=/qel/none1:/qel/none2:/usr/local/bin:/usr/bin:/bin"};
    QelrunResult r = run_qelrun(c.command, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_EQ(alerts(r.events).size(), c.alerts) << testing::PrintToString(r.events);
  }
}

}  // namespace
}  // namespace qeltest
