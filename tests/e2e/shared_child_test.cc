// Children that share their parent's memory (vfork, clone with CLONE_VM, the
// vfork road of dash and of Python's subprocess) run the new program with
// the library whatever environment they hand to the exec, and their system
// and popen are judged.
#include <gtest/gtest.h>

#include "e2e/exec_support.h"
#include "e2e/file_support.h"

namespace qeltest {
namespace {

constexpr const char* kSharedChild = QEL_BUILD_DIR "/bin/qeltest_shared_child";

// Each road tries to read the blocked file from a program started without
// LD_PRELOAD (or with another library only, or with a mode switch of its
// own): the library must be in that program and refuse the read.
TEST(SharedChildren, ProgramsTheyStartCarryTheLibrary) {
  QEL_SKIP_WHEN_PRELOAD_IS_REWRITTEN();
  FileWorkload w;
  const std::string b = w.blocked();
  struct Case {
    const char* what;
    std::vector<std::string> command;
  } kCases[] = {
      {"dash, LD_PRELOAD emptied", {"/usr/bin/dash", "-c", "LD_PRELOAD= cat " + b + "; true"}},
      {"dash, LD_PRELOAD unset", {"/usr/bin/dash", "-c", "unset LD_PRELOAD; cat " + b + "; true"}},
      {"dash, another library only",
       {"/usr/bin/dash", "-c", "LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6 cat " + b + "; true"}},
      // The serverless mode would leave the runtime policy behind.
      {"dash, mode switched", {"/usr/bin/dash", "-c", "TAVIK_FUNCTION=1 cat " + b + "; true"}},
      {"python, env={}",
       {kPython, "-c", "import subprocess; subprocess.run(['/usr/bin/cat', '" + b + "'], env={})"}},
      {"vfork, execve, empty environment", {kSharedChild, "vfork", "/usr/bin/cat", b}},
      {"clone(CLONE_VM|CLONE_VFORK), execve, empty environment", {kSharedChild, "clone", "/usr/bin/cat", b}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    QelrunResult r = w.run(c.command);
    EXPECT_FALSE(contains(r.out, "secret")) << r.out;
    EXPECT_FALSE(contains(r.err, "secret")) << r.err;
    EXPECT_TRUE(contains(r.err, "Operation not permitted")) << r.err;
    EXPECT_FALSE(events_with(r, {member_containing("resource", "blocked.txt")}).empty()) << testing::PrintToString(r.events);
  }
}

// The library's entry heads LD_PRELOAD and the other libraries stay.
TEST(SharedChildren, OtherPreloadedLibrariesAreKept) {
  QEL_SKIP_WHEN_PRELOAD_IS_REWRITTEN();
  FileWorkload w;
  QelrunResult r = w.run({"/usr/bin/dash", "-c",
                          "LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6 /usr/bin/printenv LD_PRELOAD; true"});
  EXPECT_EQ(r.out, std::string(kLibraryPath) + " /lib/x86_64-linux-gnu/libm.so.6\n") << r.err;
}

// system and popen in a vfork child whose environment lost LD_PRELOAD: the
// shell is judged before it runs (it would run without the library).
TEST(SharedChildren, SystemAndPopenAreJudged) {
  ExecRuntime rt(R"({"name": "no-shell", "block_executables": ["/usr/bin/dash"]})");
  for (const char* form : {"system", "popen"}) {
    SCOPED_TRACE(form);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({kSharedChild, form, "echo ran"}, o);
    EXPECT_EQ(r.out, "child call: Permission denied\n") << r.err;
    EXPECT_EQ(r.status, 100 + EACCES);
    std::vector<std::string> a = alerts(r.events);
    ASSERT_FALSE(a.empty()) << testing::PrintToString(r.events);
    EXPECT_TRUE(contains(a[0], member("resource", "file:/usr/bin/dash"))) << a[0];
  }
}

// While the workload is being profiled, a shared child's exec is not
// refused: the exec is performed (the new program's own start-up then judges
// itself and stops, as a blocked program does however it was started).
TEST(SharedChildren, ProfilingAllowsTheExecAtOnce) {
  ExecRuntime rt(R"({"name": "no-id", "block_executables": ["/usr/bin/id"]})", true, "profileid=prof-1\n");
  QelrunOptions o;
  o.policy_dir = rt.path();
  QelrunResult r = run_qelrun({kSharedChild, "vfork-execv", "/usr/bin/id", "-u"}, o);
  EXPECT_FALSE(contains(r.out, "child call:")) << r.out;
  EXPECT_EQ(r.err, "Permission denied\n");
  EXPECT_EQ(r.status, 1);
}

// The program path a parent announces counts in the process lists only
// when it names the program that runs: a forged one lends no exception.
TEST(SharedChildren, AnnouncedProgramPathMustBeTheExecutable) {
  TempDir files;
  files.write("blocked.txt", "secret\n");
  const std::string b = files.path() + "/blocked.txt";
  ExecRuntime rt(R"({"name": "files", "enforce": true, "block_files": [")" + b +
                 R"("], "exceptional_block_files_processes": ["/usr/bin/head"]})");
  struct Case {
    const char* what;
    std::vector<std::string> command;
    std::vector<std::string> env;
    bool reads;
  } kCases[] = {
      // The excepted program itself reads the file.
      {"excepted program", {"/usr/bin/head", "-1", b}, {}, true},
      {"excepted program, true announcement", {"/usr/bin/head", "-1", b}, {"TAVIK_BIN=/usr/bin/head"}, true},
      // Another program claiming to be the excepted one.
      {"forged announcement", {"/usr/bin/cat", b}, {"TAVIK_BIN=/usr/bin/head"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.env = c.env;
    QelrunResult r = run_qelrun(c.command, o);
    EXPECT_EQ(contains(r.out, "secret"), c.reads) << r.out << r.err;
    EXPECT_EQ(contains(r.err, "Operation not permitted"), !c.reads) << r.err;
  }
}

}  // namespace
}  // namespace qeltest
