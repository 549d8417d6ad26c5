// Reverse shells: a shell whose standard streams are a TCP connection is
// stopped at exec and reported; ordinary shells on pipes, terminals or
// local sockets are not, and descriptors that stopped being sockets no
// longer count.
#include <gtest/gtest.h>

#include "e2e/net_support.h"

namespace qeltest {
namespace {

constexpr const char* kPolicy = R"({"name":"rt","enforce":true,"block_reverse_shell":true})";

// The reverse-shell events among the agent's lines.
std::vector<std::string> revshell_alerts(const QelrunResult& r, int allow) {
  return alerts_with(r, {member("action", "reverse shell"), member("reason", 104), member("control", 74),
                         member("allow", allow), member("rule", "rt")});
}

TEST(ReverseShell, ShellsOnATcpConnectionAreStopped) {
  NetRuntime rt(ContainerMode{}, kPolicy);
  struct Case {
    const char* name;
    const char* script;
    const char* out;
    int status;
  } kCases[] = {
      // bash connects, puts the connection on 1 and 2 and then on 0, and
      // runs an interactive bash: refused at exec (126), the message goes
      // down the connection.
      {"bash -i on /dev/tcp", "bash -c 'bash -i >& /dev/tcp/127.0.0.1/4444 0>&1'; echo \"status $?\"",
       "status 126\n", 0},
      // python: os.dup2 of a connected socket onto 0, 1 and 2, then exec sh.
      {"python dup2 and exec sh", "peer revshell 127.0.0.1 4444", "", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunResult r = rt.run(c.script, {"127.0.0.1 4444"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(revshell_alerts(r, 2).size(), 1u) << all_lines(r);
    if (c.status == 1) {
      EXPECT_TRUE(contains(r.err, "err EACCES")) << r.err;
    }
  }
}

TEST(ReverseShell, OrdinaryShellsRunAndAreNotReported) {
  NetRuntime rt(ContainerMode{}, kPolicy);
  struct Case {
    const char* name;
    const char* script;
    const char* out;
  } kCases[] = {
      {"commands on a pipe", "echo 'echo shell ran' | bash", "shell ran\n"},
      // A new terminal on 0, 1 and 2: a terminal alone is no reverse shell.
      {"a terminal", "peer pty-shell", "shell ran status 0\n"},
      // A local socket pair on the standard streams.
      {"a UNIX socket", "peer unix-shell", "shell ran status 0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunResult r = rt.run(c.script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(alerts(r.events).empty()) << all_lines(r);
  }
}

TEST(ReverseShell, DescriptorsThatChangedNoLongerCountAndOthersKeepTheirPolicy) {
  // Connections to 127.0.0.2 are exempt: registering one arms nothing.
  NetRuntime rt(ContainerMode{},
                R"({"name":"rt","enforce":true,"block_reverse_shell":true,"reverse_shell_ip_white_list":["127.0.0.2/32"]})");
  struct Case {
    const char* name;
    const char* steps;
    bool stopped;
  } kCases[] = {
      {"the socket stays on 0 and 1", "", true},
      // /dev/null duplicated over 0, 1 and 2 replaces the registered sockets.
      {"dup2 over the registered descriptors", "null0", false},
      // Closed through close: 1 still holds the socket.
      {"0 closed, 1 still a socket", "close0", true},
      // An exempt connection put on 1 afterwards: 0 stays registered, and
      // armed with the policy found when it was registered.
      {"an exempt socket on 1 later", "other:127.0.0.2", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunResult r = rt.run(std::string("peer revshell 127.0.0.1 4444 ") + c.steps + " 2>$W/err; echo \"status $?\" >&2; cat $W/err >&2",
                            {"127.0.0.1 4444", "127.0.0.2 4444"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.stopped) {
      EXPECT_TRUE(contains(r.err, "err EACCES\n")) << r.err;
      EXPECT_EQ(revshell_alerts(r, 2).size(), 1u) << all_lines(r);
    } else {
      EXPECT_TRUE(contains(r.err, "status 0\n")) << r.err;
      EXPECT_TRUE(alerts(r.events).empty()) << all_lines(r);
    }
  }
}

TEST(ReverseShell, TheEventNamesThePolicyArmedAtRegistration) {
  // The first policy exempts connections to 127.0.0.1, so registering the
  // socket arms the second one; the exec must be judged and reported under
  // that one, not under whichever policy a lookup without the socket finds.
  NetRuntime rt(ContainerMode{},
                {{"first", R"({"name":"first","enforce":true,"block_reverse_shell":true,)"
                           R"("reverse_shell_ip_white_list":["127.0.0.1/32"]})"},
                 {"second", R"({"name":"second","enforce":true,"block_reverse_shell":true})"}});
  QelrunResult r = rt.run("peer revshell 127.0.0.1 4444", {"127.0.0.1 4444"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "err EACCES")) << r.err;
  auto stopped = alerts_with(r, {member("action", "reverse shell"), member("allow", 2)});
  ASSERT_EQ(stopped.size(), 1u) << all_lines(r);
  EXPECT_TRUE(contains(stopped[0], R"("rule":"second")")) << stopped[0];
}

TEST(ReverseShell, HandlerDuplicationsNeitherHangNorGetLost) {
  NetRuntime rt(ContainerMode{}, kPolicy);
  // The time limit of the run turns a hang into a failure.
  QelrunResult r = rt.run(QEL_BUILD_DIR "/bin/qeltest_revshell_signals 127.0.0.1 4444 20000", {"127.0.0.1 4444"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "handler runs: some\nexec: Permission denied\n");
  EXPECT_EQ(revshell_alerts(r, 2).size(), 1u) << all_lines(r);
}

TEST(ReverseShell, AuditOnlyPolicyWarnsAndLetsTheShellRun) {
  NetRuntime rt(ContainerMode{}, kPolicy, /*enforce=*/false);
  QelrunResult r = rt.run("peer revshell 127.0.0.1 4444; echo \"status $?\"", {"127.0.0.1 4444"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The shell ran with its output on the connection.
  EXPECT_EQ(r.out, "status 0\n");
  EXPECT_EQ(revshell_alerts(r, 3).size(), 1u) << all_lines(r);
}

}  // namespace
}  // namespace qeltest
