// How calls reach the C library: before our constructor, through old
// versioned symbols, and while the process exits; and the names under which
// the process itself is known.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2e/runner.h"

namespace qeltest {
namespace {

const std::string kLib = kLibraryPath;
const std::string kBin = QEL_BUILD_DIR "/bin/";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Value logged after "label : " at start-up, or "<none>".
std::string startup_fact(const std::string& err, const std::string& label) {
  for (const auto& l : split_lines(err)) {
    size_t at = l.find(" " + label);
    if (at == std::string::npos) continue;
    size_t colon = l.find(": ", at);
    if (colon != std::string::npos) return l.substr(colon + 2);
  }
  return "<none>";
}

TEST(Interception, OpensFromAnotherLibrarysConstructorReachTheCLibrary) {
  // The other library's constructor runs before ours, so its opens find our
  // tables still empty.
  QelrunOptions o;
  o.library = false;
  const std::string early = QEL_BUILD_DIR "/lib/qeltest_early_open.so";
  std::string preload = preload_entry(kLib + " " + early);
  QelrunResult with = run_qelrun({"env", preload, "/bin/true"}, o);
  QelrunResult without = run_qelrun(
      {"env", preload_entry(early), "/bin/true"}, o);
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.out, without.out);
  EXPECT_TRUE(contains(with.out, "open=1 open64=1 openat=1 read=")) << with.out;
  EXPECT_TRUE(contains(with.out, "missing=-1/No such file or directory closed=1")) << with.out;
}

TEST(Interception, OldVersionedStimeIsInterposedAndForwarded) {
  QelrunOptions o;
  o.env = {"QELLIB_DEBUG=1"};
  QelrunResult with = run_qelrun({kBin + "qeltest_old_stime"}, o);
  o.library = false;
  QelrunResult without = run_qelrun({kBin + "qeltest_old_stime"}, o);
  EXPECT_EQ(with.status, 0);
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.out, "stime=-1 errno=EINVAL\n");
  EXPECT_TRUE(contains(with.err, "<<< stime >>>")) << "the call did not pass our interposer";
}

TEST(Interception, CallsDuringExitPassThrough) {
  QelrunOptions o;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    QelrunResult r = run_qelrun({kBin + "qeltest_exit_race"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "main returns\n");
  }
}

TEST(ProcessNames, MulticallAndLoaderRunPrograms) {
  QEL_NEEDS_DYNAMIC_BUSYBOX();
  QelrunOptions o;
  o.env = {"QELLIB_DEBUG=2"};
  o.setup = {"mkdir -p /tmp/qel-names && ln -sf /bin/busybox /tmp/qel-names/ls"};
  // An applet of a multicall binary is known by the applet's name.
  QelrunResult r = run_qelrun({"/tmp/qel-names/ls", "-d", "/"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/\n");
  EXPECT_EQ(startup_fact(r.err, "process          "), "/bin/ls");
  EXPECT_EQ(startup_fact(r.err, "cmd process      "), "/tmp/qel-names/ls");
  // A program started by the loader is judged as the program, with the
  // loader's option values skipped.
  r = run_qelrun({"/lib64/ld-linux-x86-64.so.2", "--argv0", "/usr/bin/ok", "/usr/bin/true"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "executable='/usr/bin/true' loader program='/usr/bin/true'")) << r.err;
}

TEST(ProcessNames, InvokedNameIsTheCommandLinesFirstWord) {
  QelrunOptions o;
  o.env = {"QELLIB_DEBUG=2"};
  o.setup = {"mkdir -p /tmp/qel-names && ln -sf /usr/bin/true /tmp/qel-names/alias"};
  struct Case {
    std::vector<std::string> argv;
    std::string cmd_process;
  } kCases[] = {
      // A program started by its own name.
      {{"/usr/bin/true"}, "/usr/bin/true"},
      // Started through a link: the name it was invoked by, not the file.
      {{"/tmp/qel-names/alias"}, "/tmp/qel-names/alias"},
      // Started by the loader: the loader, whose argument list the C
      // library no longer starts with.
      {{"/lib64/ld-linux-x86-64.so.2", "--argv0", "/usr/bin/ok", "/usr/bin/true"},
       "/lib64/ld-linux-x86-64.so.2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.argv.front());
    QelrunResult r = run_qelrun(c.argv, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(startup_fact(r.err, "cmd process      "), c.cmd_process) << r.err;
  }
}

}  // namespace
}  // namespace qeltest
