// Programs that make their own system calls, under syscall tracing: every
// site shape runs as before, and raw process creation meets the same
// decisions as the C library's calls.
#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

constexpr const char* kRaw = QEL_BUILD_DIR "/bin/qeltest_raw_syscalls";

// A runtime directory whose image profile turns syscall tracing on (or
// off), with a runtime policy that blocks /usr/bin/id.
class TraceRuntime {
 public:
  explicit TraceRuntime(bool tracing = true, const std::string& policy =
                                                 R"({"name": "block-id", "block_executables": ["/usr/bin/id"]})",
                        const std::string& extra_info = "") {
    dir_.write("cont/cont.info",
               "contname=qeltest\ncontid=qel-trace-test\nrt_policies='rt'\n" + extra_info);
    dir_.write("rtpol/rt.json", policy);
    dir_.write("mode/mode.dat", mode_record(true));
    dir_.write("cont/policy.dat", minimal_image_profile("traced", "", tracing ? 1 : 0));
  }
  const std::string& path() const { return dir_.path(); }
  std::string write(const std::string& rel, const std::string& content) const { return dir_.write(rel, content); }

 private:
  TempDir dir_;
};

QelrunResult run_traced(const TraceRuntime& rt, const std::vector<std::string>& command,
                        std::vector<std::string> env = {}) {
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.env = std::move(env);
  return run_qelrun(command, o);
}

TEST(Systrace, EveryShapeRunsAndOnlyMovableSitesArePatched) {
  struct Case {
    const char* name;
    bool tracing;
    const char* patched;
  } kCases[] = {
      // The rip-relative lea, the entry after padding and the site a jump
      // lands in stay as they are.
      {"tracing", true, "patched: mov_imm=1 push=1 riprel=0 after_pad=0 target=0 syscall3=1\n"},
      {"not tracing", false, "patched: mov_imm=0 push=0 riprel=0 after_pad=0 target=0 syscall3=0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceRuntime rt(c.tracing);
    QelrunResult r = run_traced(rt, {kRaw, "shapes"});
    EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
    EXPECT_EQ(r.out, std::string(c.patched) + "shapes ok\n") << tail(r.err);
  }
}

TEST(Systrace, RawProcessCreationMeetsTheDecisions) {
  const std::string id = "/usr/bin/id";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* out;
    bool alert;  // an exec alert for id
  } kCases[] = {
      // A blocked program: refused with -EACCES before the kernel.
      {"execve blocked", {"execve", id}, "execve -13\n", true},
      // The same from a vfork child, which runs on its parent's memory.
      {"vfork execve blocked", {"vfork", id}, "vfork child 13\n", true},
      // Allowed: the program runs (true prints nothing).
      {"execve allowed", {"execve", "/usr/bin/true"}, "", false},
      {"vfork execve allowed", {"vfork", "/usr/bin/true"}, "vfork child 0\n", false},
      {"fork", {"fork"}, "fork child 7\n", false},
      {"clone", {"clone"}, "clone child 7\n", false},
      // A thread on a stack of its own comes back from the call there.
      {"thread", {"thread"}, "thread ok\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceRuntime rt;
    std::vector<std::string> cmd = {kRaw};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    QelrunResult r = run_traced(rt, cmd);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, c.out) << tail(r.err);
    std::vector<std::string> a = alerts(r.events);
    if (c.alert) {
      ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
      for (const Member& m : {member("action", "exec"), member("rule", "block-id"), member("allow", 2)})
        EXPECT_TRUE(contains(a[0], m)) << m << " missing in " << a[0];
      EXPECT_TRUE(text_member(a[0], "resource").ends_with("/id")) << a[0];
    } else {
      EXPECT_TRUE(a.empty()) << testing::PrintToString(r.events);
    }
  }
}

TEST(Systrace, AllowedExecCarriesTheLibraryIntoTheChild) {
  TraceRuntime rt;
  // The child is a shell started by a raw execve: its own exec of id goes
  // through the library again (it was preloaded through the rebuilt
  // environment) and is refused.
  TempDir scripts;
  std::string sh = scripts.write("run.sh", "#!/bin/sh\n/usr/bin/id; echo \"id $?\"\n");
  ASSERT_EQ(chmod(sh.c_str(), 0755), 0);
  QelrunResult r = run_traced(rt, {kRaw, "execve", sh});
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_TRUE(contains(r.out, "id 126")) << r.out << tail(r.err);
}

TEST(Systrace, NoMappingIsWritableAndExecutable) {
  TraceRuntime rt;
  QelrunResult r = run_traced(rt, {kRaw, "maps"});
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "maps ok\n") << tail(r.err);
}

TEST(Systrace, ManyThreadsEnterTrampolinesAtOnce) {
  TraceRuntime rt;
  for (const char* n : {"16", "32"}) {
    SCOPED_TRACE(n);
    QelrunResult r = run_traced(rt, {kRaw, "threads", n, "/usr/bin/id"});
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, "threads failures 0\n") << tail(r.err);
  }
}

TEST(Systrace, ProcessLimitJudgesRawForksButNotThreads) {
  // A fork is refused once the workload holds more processes than the
  // limit: the program alone may fork once; with that child alive a raw
  // fork or clone is refused with -EAGAIN, and a thread, no process, is made.
  TraceRuntime rt(true, R"({"name": "one", "max_processes": 1})", "agent_pid_ns=1\n");
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.library = false;
  QelrunResult r = run_qelrun(
      {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/usr/bin/env", preload_entry(), kRaw, "limit"}, o);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "first ok fork -11 clone -11 thread ok\n") << tail(r.err);
  std::vector<std::string> a = alerts(r.events);
  ASSERT_EQ(a.size(), 2u) << testing::PrintToString(r.events);
  for (const auto& e : a) EXPECT_TRUE(contains(e, member("action", "proclimit"))) << e;
}

}  // namespace
}  // namespace qeltest
