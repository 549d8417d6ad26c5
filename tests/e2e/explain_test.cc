// qelpolicy explain judges an operation by a directory's policies without
// running it; what it says must be what a real run under the library does.
// One policy, one real run that tries every operation, and explain asked
// about each of them.
#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

const std::string kQelpolicy = QEL_BUILD_DIR "/bin/qelpolicy";

// Tries each "OP TARGET" argument and prints one word per line: "refused"
// when the call failed with EACCES or EPERM (the library's refusals), else
// "done".
// Connections are made to loopback inside the private network namespace
// the command runs in.
const char* kTryOps = R"(
import errno, socket, subprocess, sys
for arg in sys.argv[1:]:
    op, target = arg.split(' ', 1)
    try:
        if op == 'exec':
            subprocess.run([target, '--help'], capture_output=True)
        elif op == 'open-read':
            open(target).read()
        elif op == 'open-write':
            open(target, 'a').close()
        elif op == 'connect':
            host, port = target.rsplit(':', 1)
            s = socket.socket()
            s.settimeout(5)
            try:
                s.connect((host, int(port)))
            finally:
                s.close()
        print('done')
    except OSError as e:
        print('refused' if e.errno in (errno.EACCES, errno.EPERM) else 'done')
    sys.stdout.flush()
)";

TEST(Explain, SaysWhatARealRunDoes) {
  TempDir dir;
  dir.write("data/public", "public\n");
  dir.write("data/secret", "secret\n");
  dir.write("data/ro/file", "ro\n");
  dir.write("data/rw/file", "rw\n");
  const std::string d = dir.path() + "/data";
  // The embedded agent's layout: the network keys are read only there.
  TempDir policy;
  policy.write("cont/cont.info", "contid=qel-explain\nrt_policies='web'\n");
  policy.write("policy/web.json", R"({"name": "web",
      "block_executables": ["busybox"],
      "block_files": [")" + d + R"(/secret"],
      "readonly_files": [")" + d + R"(/ro/"],
      "block_outbound_ports": ["9"]})");

  struct Case {
    const char* op;
    std::string target;
    bool refused;
  } kCases[] = {
      // A multicall binary blocked by its bare name, by every name it has.
      {"exec", "/usr/bin/busybox", true},
      {"exec", "/bin/busybox", true},
      {"exec", "busybox", true},
      {"exec", "/bin/true", false},
      {"open-read", d + "/secret", true},
      {"open-read", d + "/public", false},
      // A read-only directory is readable, not writable.
      {"open-read", d + "/ro/file", false},
      {"open-write", d + "/ro/file", true},
      {"open-write", d + "/ro/new", true},
      {"open-write", d + "/rw/file", false},
      {"connect", "127.0.0.1:9", true},
      {"connect", "127.0.0.1:80", false},
  };

  std::vector<std::string> command = {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                                      "ip link set lo up && exec " + std::string(kPython) + " -c \"$QEL_TRY\" \"$@\"",
                                      "sh"};
  for (const auto& c : kCases) command.push_back(std::string(c.op) + " " + c.target);
  QelrunOptions o;
  o.policy_dir = policy.path();
  o.env = {"TAVIK_BOXWARDEN=1", std::string("QEL_TRY=") + kTryOps};
  QelrunResult real = run_qelrun(command, o);
  ASSERT_FALSE(real.timed_out);
  ASSERT_EQ(real.status, 0) << real.err;
  std::vector<std::string> results = split_lines(real.out);
  ASSERT_EQ(results.size(), std::size(kCases)) << real.out << real.err;

  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(std::string(c.op) + " " + c.target);
    EXPECT_EQ(results[i], c.refused ? "refused" : "done") << "the real run";
    RunResult e = run_command({kQelpolicy, "explain", "--embedded", policy.path(), c.op, c.target});
    EXPECT_EQ(e.status, c.refused ? 1 : 0) << e.out << e.err;
    EXPECT_EQ(e.out.rfind(c.refused ? "DENY " : "ALLOW ", 0), 0u) << e.out;
    if (c.refused) {
      EXPECT_TRUE(contains(e.out, "policy 'web'")) << e.out;
    }
  }
}

// The rule that decided is named with its key, and an operation the
// library never sees judged (a program that does not exist) is an error.
TEST(Explain, NamesTheRuleAndRefusesWhatCannotBeJudged) {
  ExecRuntime rt(R"({"name": "rt", "block_executables": ["/usr/bin/busybox"],
                     "block_files": ["/etc/shadow"]})");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected at the start of standard output; empty: none
  } kCases[] = {
      {{"exec", "/usr/bin/busybox"}, 1,
       "DENY exec /usr/bin/busybox: policy 'rt', block_executables \"/usr/bin/busybox\" (program in the block list)\n"},
      {{"open-read", "/etc/shadow"}, 1, "DENY open-read /etc/shadow: policy 'rt', block_files \"/etc/shadow\""},
      {{"open-read", "/etc/hostname"}, 0, "ALLOW open-read /etc/hostname: no rule applies\n"},
      // The real call fails with ENOENT before any policy is asked.
      {{"exec", "no-such-program-here"}, 2, ""},
      {{"connect", "127.0.0.1"}, 2, ""},
      {{"chmod", "/etc/shadow"}, 2, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> argv = {kQelpolicy, "explain", rt.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_command(argv);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (*c.out == '\0') {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err, "");
    } else {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    }
  }
  // In audit-only mode the same rule only warns.
  ExecRuntime audit(R"({"name": "rt", "block_executables": ["/usr/bin/busybox"]})", false);
  RunResult r = run_command({kQelpolicy, "explain", audit.path(), "exec", "/usr/bin/busybox"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("WARN exec /usr/bin/busybox", 0), 0u) << r.out;
}

}  // namespace
}  // namespace qeltest
