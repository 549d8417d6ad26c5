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

// The mode variables a program starts with are its parent's, whatever a
// shared child sets or unsets: a child that sets TAVIK_BOXWARDEN would swap
// the image profile for the embedded enforcer's (none here), one that
// unsets it would leave the embedded enforcer's behind.
TEST(SharedChildren, ModeVariablesAreTheParentsOwn) {
  QEL_SKIP_WHEN_PRELOAD_IS_REWRITTEN();
  FileWorkload w;
  struct Case {
    const char* what;
    std::vector<std::string> env;  // the workload's
    std::string script;            // what dash runs in its vfork child
    std::string out;
  } kCases[] = {
      {"set in the child", {},
       "TAVIK_BOXWARDEN=1 TAVIK_FUNCTION=1 /usr/bin/printenv TAVIK_BOXWARDEN TAVIK_FUNCTION; true", ""},
      {"unset in the child of an embedded enforcer", {"TAVIK_BOXWARDEN=1"},
       "unset TAVIK_BOXWARDEN; /usr/bin/printenv TAVIK_BOXWARDEN; true", "1\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    QelrunResult r = w.run({"/usr/bin/dash", "-c", c.script}, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
  }
}

// A shared child builds the new program's environment in a bounded room on
// its stack. An environment that does not fit there is refused with E2BIG,
// never handed on without the library; one that fits runs with the library
// first in LD_PRELOAD. Without the library every one of them runs.
TEST(SharedChildren, AnEnvironmentTooLargeForTheChildsRoomIsRefused) {
  QEL_SKIP_WHEN_PRELOAD_IS_REWRITTEN();
  FileWorkload w;
  const std::string libm = "/lib/x86_64-linux-gnu/libm.so.6";
  struct Case {
    const char* what;
    const char* entries;   // filler entries
    const char* preload;   // length of the LD_PRELOAD entry, 0 for none
    bool fits;
  } kCases[] = {
      {"500 entries and a 4000-byte LD_PRELOAD", "500", "4000", true},
      {"2000 entries", "2000", "0", false},
      {"a 16000-byte LD_PRELOAD", "0", "16000", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> cmd = {kSharedChild, "vfork-env", c.entries, c.preload,
                                          "/usr/bin/printenv", "LD_PRELOAD"};
    QelrunResult r = w.run(cmd);
    if (c.fits) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.rfind(std::string(kLibraryPath) + " ", 0), 0u) << r.out.substr(0, 200);
      EXPECT_TRUE(contains(r.out, libm + "\n")) << r.err;
    } else {
      EXPECT_EQ(r.out, "child call: Argument list too long\n") << r.out.substr(0, 200);
      EXPECT_EQ(r.status, 100 + E2BIG);
    }
    QelrunOptions native;
    native.policy_dir = w.policy_dir();
    native.library = false;
    r = run_qelrun(cmd, native);
    EXPECT_FALSE(contains(r.out, "child call:")) << r.out.substr(0, 200);
    EXPECT_FALSE(contains(r.out, kLibraryPath)) << r.out.substr(0, 200);
  }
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
  QEL_SKIP_WHEN_VFORK_IS_FORK();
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
