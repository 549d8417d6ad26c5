// The process limit: fork is refused with EAGAIN once the workload holds
// more processes than the policy allows. The workload runs in a pid
// namespace of its own with its own /proc, so that the count is its own.
#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

// Forks four children that wait on a pipe, reporting each fork's outcome.
constexpr const char* kForker = R"PY(
import errno, os
r, w = os.pipe()
kids = []
for i in range(4):
    try:
        pid = os.fork()
    except OSError as e:
        print('fork', i, errno.errorcode[e.errno], flush=True)
        continue
    if pid == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    kids.append(pid)
    print('fork', i, 'ok', flush=True)
os.close(w)
for k in kids:
    os.waitpid(k, 0)
)PY";

TEST(ProcLimit, ForkIsRefusedWithEagainAboveTheLimit) {
  struct Case {
    const char* name;
    bool enforce;
    const char* out;
    int verdict;
  } kCases[] = {
      // Limit 3: the workload process and two children make three; a third
      // child would be the fourth process.
      {"enforce", true, "fork 0 ok\nfork 1 ok\nfork 2 ok\nfork 3 EAGAIN\n", 2},
      // Audit only: every fork goes ahead, the excess is reported.
      {"audit only", false, "fork 0 ok\nfork 1 ok\nfork 2 ok\nfork 3 ok\n", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The agent is taken to live in another pid namespace, so the limit applies.
    ExecRuntime rt(R"({"name": "three", "max_processes": 3})", c.enforce, "agent_pid_ns=1\n");
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.library = false;
    QelrunResult r = run_qelrun({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                                 "/usr/bin/env", preload_entry(), kPython,
                                 "-c", kForker},
                                o);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, c.out) << tail(r.err);
    std::vector<std::string> a = alerts(r.events);
    // Only the fork that would make the fourth process is reported.
    ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
    for (const auto& e : a)
      for (const Member& m : {member("resource", "proc:3"), member("action", "proclimit"),
                                   member("reason", 14), member("control", 3),
                                   member("allow", c.verdict), member("rule", "three")})
        EXPECT_TRUE(contains(e, m)) << m << " missing in " << e;
  }
}

TEST(ProcLimit, StartupAboveTheLimitIsStopped) {
  // The limit 1 is already exceeded when the second process starts.
  ExecRuntime rt(R"({"name": "one", "max_processes": 1})", true, "agent_pid_ns=1\n");
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.library = false;
  QelrunResult r = run_qelrun({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh",
                               "-c", "sleep 5 & " + preload_entry() +
                                         " /usr/bin/id -u; echo rc=$?; kill $!"},
                              o);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "rc=1\n");
  EXPECT_TRUE(contains(r.err, "Cannot fork, max process limit has been reached\nPermission denied\n"))
      << r.err;
}

}  // namespace
}  // namespace qeltest
