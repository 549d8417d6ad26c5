// A policy learned from a run: qelrun --learn profiles the command and
// writes the runtime policy that allows what it ran; qelpolicy recommend
// makes the same from a recorded events file. The result validates, lets
// the learned run through under enforcement and refuses a program the run
// never started.
#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

const std::string kQelpolicy = QEL_BUILD_DIR "/bin/qelpolicy";

// The workload: starts two programs, reads a file of /etc and writes one of
// its own folder.
std::vector<std::string> workload(const std::string& out_dir) {
  return {"/bin/sh", "-c", "cat /etc/hostname >/dev/null && ls / >/dev/null && echo done > " + out_dir + "/out"};
}

TEST(Learn, LearnedPolicyValidatesAllowsTheRunAndRefusesOthers) {
  TempDir dir;
  const std::string learned = dir.path() + "/learned.json";
  const std::string recorded = dir.path() + "/events";
  QelrunOptions o;
  o.quiet = false;
  o.extra_args = {"--learn", learned};
  QelrunResult r = run_qelrun(workload(dir.path()), o);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "qelrun: learned policy in " + learned)) << r.err;
  std::string policy = read_file(learned);
  // Every program the run started, by its resolved path; the folder only
  // read is a read-only candidate, the one written to is not.
  for (const char* exe : {"\"/usr/bin/dash\"", "\"/usr/bin/cat\"", "\"/usr/bin/ls\""})
    EXPECT_TRUE(contains(policy, exe)) << exe << "\n" << policy;
  EXPECT_TRUE(contains(policy, "\"/etc/\"")) << policy;
  EXPECT_FALSE(contains(policy, "\"" + dir.path() + "/\"")) << policy;

  RunResult v = run_command({kQelpolicy, "validate-runtime", learned});
  EXPECT_EQ(v.status, 0) << v.out << v.err;

  // Enforced, the learned run goes through without a single refusal...
  ExecRuntime rt(policy);
  QelrunOptions e;
  e.policy_dir = rt.path();
  QelrunResult again = run_qelrun(workload(dir.path()), e);
  ASSERT_FALSE(again.timed_out);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(dir.path() + "/out"), "done\n");
  for (const auto& a : alerts(again.events)) EXPECT_FALSE(contains(a, member("allow", 2))) << a;

  // ...and a program it never started is refused.
  QelrunResult other = run_qelrun({"/bin/sh", "-c", "id"}, e);
  ASSERT_FALSE(other.timed_out);
  EXPECT_NE(other.status, 0);
  bool refused = false;
  for (const auto& a : alerts(other.events))
    refused = refused || (contains(a, "/usr/bin/id") && contains(a, member("allow", 2)));
  EXPECT_TRUE(refused) << other.err;
}

TEST(Learn, RecommendReadsRecordedEvents) {
  TempDir dir;
  // The same run recorded both ways: as received, and as JSON lines.
  const std::string raw = dir.path() + "/raw", json = dir.path() + "/json";
  QelrunOptions o;
  o.extra_args = {"--learn", dir.path() + "/learned.json", "--raw-events", raw, "--events", json};
  QelrunResult r = run_qelrun(workload(dir.path()), o);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& file : {raw, json}) {
    SCOPED_TRACE(file);
    const std::string out = dir.path() + "/recommended.json";
    RunResult rec = run_command({kQelpolicy, "recommend", file, "-o", out});
    ASSERT_EQ(rec.status, 0) << rec.err;
    std::string policy = read_file(out);
    for (const char* exe : {"\"/usr/bin/cat\"", "\"/usr/bin/ls\""})
      EXPECT_TRUE(contains(policy, exe)) << exe << "\n" << policy;
    EXPECT_TRUE(contains(policy, "\"/etc/\"")) << policy;
    EXPECT_EQ(run_command({kQelpolicy, "validate-runtime", out}).status, 0);
  }
  // A file without any program start has nothing to recommend.
  TempDir empty;
  std::string none = empty.write("events", "alert:{\"action\":\"open read\"}\n");
  EXPECT_EQ(run_command({kQelpolicy, "recommend", none}).status, 1);
  EXPECT_EQ(run_command({kQelpolicy, "recommend", empty.path() + "/missing"}).status, 2);
}

}  // namespace
}  // namespace qeltest
