// Rules that name a program by its SHA-256: they match the real file, stop
// matching once it changes, and an exec decision reads the file at most once.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

// SHA-256 text of a file by the system's own tool.
std::string sha256_of(const std::string& path) {
  RunResult r = run_command({"/usr/bin/sha256sum", path});
  return r.status == 0 ? r.out.substr(0, 64) : "";
}

// A copy of /usr/bin/id, changed on request by appending a byte (it still runs).
class ProgramCopy {
 public:
  ProgramCopy() {
    path_ = dir_.write("bin/digest-id", read_file("/usr/bin/id"));
    chmod(path_.c_str(), 0755);
  }
  void change() { std::ofstream(path_, std::ios::app) << '\n'; }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

// For each process, how many files each decision hashed: a decision starts
// at the constructor's judgement or at an exec decision.
std::vector<int> digests_per_decision(const std::string& err, int* exec_decisions) {
  std::map<std::string, int*> current;
  std::vector<std::unique_ptr<int>> counts;
  *exec_decisions = 0;
  for (const std::string& l : split_lines(err)) {
    size_t at = l.find(" PID=");
    if (l.rfind("*** ", 0) != 0 || at == std::string::npos) continue;
    std::string pid = l.substr(at + 5, l.find(' ', at + 5) - at - 5);
    bool starts = contains(l, "<<< qellib_init >>>") || contains(l, "qellib_exec_common, func=");
    if (contains(l, "qellib_exec_common, func=")) ++*exec_decisions;
    if (starts) {
      counts.push_back(std::make_unique<int>(0));
      current[pid] = counts.back().get();
    }
    const std::string kLine = "calculating binary digest";
    if (l.size() >= kLine.size() && l.compare(l.size() - kLine.size(), kLine.size(), kLine) == 0 &&
        current.count(pid) != 0)
      ++*current[pid];
  }
  std::vector<int> out;
  for (const auto& c : counts) out.push_back(*c);
  return out;
}

TEST(ExecDigest, AllowRuleMatchesTheRealFileUntilItChanges) {
  ProgramCopy prog;
  const std::string digest = sha256_of(prog.path());
  ASSERT_EQ(digest.size(), 64u);
  ExecRuntime rt(R"({"name": "digests", "allow_executables": ["/usr/bin/bash", ")" + prog.path() +
                 "@SHA256:" + digest + R"("]})");
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "original");
    if (changed) prog.change();
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.env = {"QELLIB_DEBUG=1"};
    QelrunResult r = run_qelrun({"/bin/bash", "-c", prog.path() + " -u"}, o);
    std::vector<std::string> a = alerts(r.events);
    if (!changed) {
      EXPECT_EQ(r.status, 0) << tail(r.err);
      EXPECT_EQ(r.out, "0\n");
      EXPECT_TRUE(a.empty()) << testing::PrintToString(a);
    } else {
      EXPECT_EQ(r.status, 126) << tail(r.err);
      EXPECT_EQ(r.out, "");
      ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
      EXPECT_TRUE(contains(a[0], member("resource", "file:" + prog.path()))) << a[0];
      EXPECT_TRUE(contains(a[0], member("control", 9))) << a[0];
      // The event carries the digest the decision computed: the new content's.
      EXPECT_TRUE(contains(a[0], member("resource_digest", sha256_of(prog.path())))) << a[0];
      EXPECT_TRUE(contains(r.err, "mismatch digest '" + sha256_of(prog.path()) + "'")) << tail(r.err);
    }
    int exec_decisions = 0;
    std::vector<int> per = digests_per_decision(r.err, &exec_decisions);
    EXPECT_GE(exec_decisions, 1);
    // bash's start-up, bash's exec of the copy, and (when it runs) the copy's start-up.
    ASSERT_EQ(per.size(), changed ? 2u : 3u) << tail(r.err);
    for (int n : per) EXPECT_EQ(n, 1) << "each decision hashes the program once:\n" << tail(r.err);
  }
}

TEST(ExecDigest, BlockRuleMatchesTheRealFileUntilItChanges) {
  ProgramCopy prog;
  ExecRuntime rt(R"({"name": "bad-content", "block_executables": [")" + prog.path() + "@SHA256:" +
                 sha256_of(prog.path()) + R"("]})");
  struct Case {
    const char* name;
    bool change;
    int status;
  } kCases[] = {
      // The named content at that path is blocked...
      {"same content", false, 126},
      // ...and once the file changed the rule no longer names it.
      {"changed", true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.change) prog.change();
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.env = {"QELLIB_DEBUG=1"};
    QelrunResult r = run_qelrun({"/bin/bash", "-c", prog.path() + " -u"}, o);
    EXPECT_EQ(r.status, c.status) << tail(r.err);
    EXPECT_EQ(alerts(r.events).size(), c.status == 0 ? 0u : 1u) << testing::PrintToString(r.events);
    int exec_decisions = 0;
    for (int n : digests_per_decision(r.err, &exec_decisions))
      EXPECT_LE(n, 1) << tail(r.err);
    EXPECT_GE(exec_decisions, 1);
  }
}

// A digest from the parent's environment is never taken as the program's.
TEST(ExecDigest, AnnouncedDigestIsNotTrusted) {
  ProgramCopy prog;
  const std::string digest = sha256_of(prog.path());
  prog.change();  // the file is no longer what the rule names
  ExecRuntime rt(R"({"name": "digests", "allow_executables": [")" + prog.path() + "@SHA256:" +
                 digest + R"("]})");
  QelrunOptions o;
  o.policy_dir = rt.path();
  // Started directly, announcing the old digest under its own path.
  o.env = {"TAVIK_BIN=" + prog.path(), "TAVIK_DIGEST=" + digest};
  QelrunResult r = run_qelrun({prog.path(), "-u"}, o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Permission denied\n");
}

}  // namespace
}  // namespace qeltest
