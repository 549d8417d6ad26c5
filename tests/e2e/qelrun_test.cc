// The runner itself: what the command sees of the runtime directory and the
// environment, what is reported, and the runner's own failures.
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/runner.h"

namespace qeltest {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string library_path() {
  char buf[PATH_MAX];
  return realpath(QEL_BUILD_DIR "/lib/qellib.so", buf) != nullptr ? buf : "";
}

// What the runner puts before the library in LD_PRELOAD: the sanitizer
// runtimes that this test program (built like the library) has loaded.
std::string sanitizer_preload() {
  std::string out;
  for (const auto& r : loaded_sanitizer_runtimes()) out += r + ":";
  return out;
}

TEST(Qelrun, ReportsExitStatusAndSignal) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    int status;           // qelrun's own exit status
    const char* report;   // line expected on standard error
  } kCases[] = {
      // The command's status is passed on and reported.
      {"exit 3", {"/bin/sh", "-c", "exit 3"}, 3, "qelrun: exit status 3\n"},
      {"exit 0", {"/bin/true"}, 0, "qelrun: exit status 0\n"},
      // A killed command gives 128 + signal and names the signal.
      {"SIGKILL", {"/bin/sh", "-c", "kill -KILL $$"}, 137, "qelrun: killed by signal 9 (SIGKILL)\n"},
      {"SIGTERM", {"/bin/sh", "-c", "kill -TERM $$"}, 143, "qelrun: killed by signal 15 (SIGTERM)\n"},
      // A program that does not exist: the shell's convention, 127.
      {"missing program", {"/nonexistent/qel-program"}, 127, "qelrun: exit status 127\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunOptions o;
    o.quiet = false;
    QelrunResult r = run_qelrun(c.command, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.err, c.report)) << r.err;
  }
}

TEST(Qelrun, PassesSigtermOnAndStillReports) {
  // The command reports, then asks qelrun to stop and waits to be stopped.
  std::vector<std::string> command = agent_client_command({"alert:{\"before\":1}"});
  command[2] +=
      "import os, signal, time\n"
      "os.kill(os.getppid(), signal.SIGTERM)\n"
      "time.sleep(60)\n"
      "print('not stopped')\n";
  QelrunOptions o;
  o.library = false;
  o.quiet = false;
  QelrunResult r = run_qelrun(command, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "qelrun: killed by signal 15 (SIGTERM)\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "qelrun: 1 event (1 ?)\n")) << r.err;
}

TEST(Qelrun, QuietPrintsNoReport) {
  QelrunResult r = run_qelrun({"/bin/sh", "-c", "echo out; echo err >&2; exit 5"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

// The runner's own private copy of the runtime directory is its business:
// writing the mode files into it for --audit or --learn adds no line to
// standard error.
TEST(Qelrun, WorkOnItsOwnCopyIsNotAnnounced) {
  TempDir policy;  // no mode/ folder: the runner's copy gets one
  policy.write("cont/cont.info", "contid=quiet\nrt_policies='p'\n");
  policy.write("rtpol/p.json", R"({"name": "p", "block_files": ["/etc/shadow"]})");
  TempDir out;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool with_policy;  // --policy DIR (--learn brings its own)
    const char* err;   // standard error, whole
  } kCases[] = {
      {"audit", {"--audit"}, true, "err\n"},
      {"learn", {"--learn", out.path() + "/learned.json"}, false,
       "err\nqelrun: learned policy in LEARNED: 1 allow_executables, 0 readonly_files\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunOptions o;
    if (c.with_policy) o.policy_dir = policy.path();
    o.extra_args = c.args;
    QelrunResult r = run_qelrun({"/bin/sh", "-c", "echo err >&2"}, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = c.err;
    size_t at = want.find("LEARNED");
    if (at != std::string::npos) want.replace(at, 7, out.path() + "/learned.json");
    EXPECT_EQ(r.err, want);
  }
}

TEST(Qelrun, PrettyAgentOutputGoesToStderr) {
  QelrunOptions o;
  o.library = false;
  o.extra_args = {"--pretty"};
  const std::string alert = R"(alert:{"k":1,"action":"exec","resource":"file:/x","pid":7,"reason":14,"control":10})";
  QelrunResult r = run_qelrun(agent_client_command({alert}), o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "the command's standard output is its own";
  EXPECT_TRUE(contains(r.err, "--:--:-- ?     exec file:/x  by ?[7]: program in the block list\n")) << r.err;
  EXPECT_EQ(r.events, std::vector<std::string>{alert});
}

TEST(Qelrun, RuntimeDirectoryHoldsThePolicyAndTheAgentSocket) {
  TempDir policy;
  policy.write("cont/cont.info", "name=demo\n");
  policy.write("deep/a/b.json", "{}");
  struct Case {
    const char* name;
    std::string policy_dir;
    const char* listing;  // find /.orvane as the command sees it
  } kCases[] = {
      // Without a policy directory only the agent's directory is there: its
      // socket and its count of taken connections.
      {"no policy", "", "/.orvane\n/.orvane/mendrel\n/.orvane/mendrel/qelaudit.sock\n/.orvane/mendrel/qelaudit.sock.accepts\n"},
      // The policy directory is copied with all its levels.
      {"policy copied", policy.path(),
       "/.orvane\n/.orvane/cont\n/.orvane/cont/cont.info\n/.orvane/deep\n/.orvane/deep/a\n"
       "/.orvane/deep/a/b.json\n/.orvane/mendrel\n/.orvane/mendrel/qelaudit.sock\n"
       "/.orvane/mendrel/qelaudit.sock.accepts\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunOptions o;
    o.policy_dir = c.policy_dir;
    QelrunResult r = run_qelrun(
        {"/bin/sh", "-c", "find /.orvane | sort; test -S /.orvane/mendrel/qelaudit.sock && "
                          "stat -c %a /.orvane /.orvane/mendrel"},
        o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.listing) + "755\n755\n");
  }
  // The copy is the command's to change; the policy directory stays as it was.
  QelrunOptions o;
  o.policy_dir = policy.path();
  QelrunResult r = run_qelrun({"/bin/sh", "-c", "cat /.orvane/cont/cont.info; rm -r /.orvane/cont"}, o);
  EXPECT_EQ(r.out, "name=demo\n");
  EXPECT_EQ(read_file(policy.path() + "/cont/cont.info"), "name=demo\n");
}

// Source of the /.orvane mount as the command sees it, from its mountinfo.
std::string mount_source_of(const std::string& mountinfo) {
  std::istringstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point == "/.orvane") return root;
  }
  return "";
}

TEST(Qelrun, RuntimeIsPrivateAndRemovedUnlessKept) {
  std::vector<std::string> show_mount = {
      "/bin/sh", "-c", "cat /proc/self/mountinfo; stat -c 'inode=%d:%i' /.orvane"};
  QelrunResult r = run_qelrun(show_mount);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string source = mount_source_of(r.out);
  ASSERT_FALSE(source.empty()) << "no /.orvane mount seen by the command";
  // Only the command's namespace saw the mount; the host keeps an empty point.
  struct stat host;
  ASSERT_EQ(stat("/.orvane", &host), 0) << "the mount point is made on the host";
  std::string host_inode =
      "inode=" + std::to_string(host.st_dev) + ":" + std::to_string(host.st_ino) + "\n";
  EXPECT_TRUE(contains(r.out, "inode=")) << r.out;
  EXPECT_FALSE(contains(r.out, host_inode)) << "the command saw the host's own /.orvane";
  EXPECT_FALSE(std::filesystem::exists(source)) << source;

  QelrunOptions keep;
  keep.extra_args = {"--keep"};
  r = run_qelrun(show_mount, keep);
  ASSERT_EQ(r.status, 0) << r.err;
  source = mount_source_of(r.out);
  ASSERT_FALSE(source.empty());
  EXPECT_TRUE(contains(r.err, "qelrun: runtime directory kept in " + source + "\n")) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(source + "/mendrel"));
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(source).parent_path(), ec);
}

TEST(Qelrun, CommandEnvironment) {
  std::string lib = library_path();
  ASSERT_FALSE(lib.empty());
  std::vector<std::string> show = {"/bin/sh", "-c",
                                   "echo \"pre=${LD_PRELOAD-unset} a=${QELCASE_A-unset}\""};
  struct Case {
    const char* name;
    bool library;
    std::vector<std::string> env;
    std::vector<std::string> outer;  // set around qelrun itself
    std::string out;
  } kCases[] = {
      // The built library, by absolute path (after the sanitizer runtimes
      // in a sanitizer build).
      {"library", true, {}, {}, "pre=" + sanitizer_preload() + lib + " a=unset\n"},
      // --no-library drops even a preload the caller had.
      {"no library", false, {}, {"LD_PRELOAD=/nonexistent.so"}, "pre=unset a=unset\n"},
      // --env entries reach the command; a later one replaces an earlier one.
      {"env", false, {"QELCASE_A=1", "QELCASE_A=two"}, {}, "pre=unset a=two\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kQelrun, "--quiet"};
    if (!c.library) argv.push_back("--no-library");
    for (const auto& e : c.env) {
      argv.push_back("--env");
      argv.push_back(e);
    }
    argv.insert(argv.end(), show.begin(), show.end());
    std::vector<std::string> cmd = {"/usr/bin/env", "-u", "LD_PRELOAD", "-u", "QELLIB_DEBUG"};
    cmd.insert(cmd.end(), c.outer.begin(), c.outer.end());
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    RunResult r = run_command(cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Qelrun, SetupRunsFirstWithItsOutputOnStderr) {
  TempDir tmp;
  QelrunOptions o;
  o.library = false;
  o.setup = {"echo prepared > " + tmp.path() + "/f", "echo from-setup",
             "test -S /.orvane/mendrel/qelaudit.sock && echo agent-up >&2"};
  QelrunResult r = run_qelrun({"/bin/cat", tmp.path() + "/f"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "prepared\n");
  EXPECT_EQ(r.err, "from-setup\nagent-up\n");

  // A failing set-up stops before the command.
  o.setup = {"exit 4"};
  r = run_qelrun({"/bin/sh", "-c", "touch " + tmp.path() + "/ran"}, o);
  EXPECT_EQ(r.status, 125);
  EXPECT_TRUE(contains(r.err, "qelrun: set-up command failed")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/ran"));
}

// --bind and --ro-bind mount over an existing directory for the command
// only; --chdir is where the command starts.
TEST(Qelrun, BindsAndWorkingDirectory) {
  TempDir src, dst;
  src.write("f", "from source\n");
  const std::string script =
      "pwd; cat f; if echo new > made 2>/dev/null; then echo writable; else echo read-only; fi";
  struct Case {
    const char* option;
    const char* out;
  } kCases[] = {
      {"--bind", "from source\nwritable\n"},
      {"--ro-bind", "from source\nread-only\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    QelrunOptions o;
    o.extra_args = {std::string(c.option) + "=" + src.path() + ":" + dst.path(), "--chdir", dst.path()};
    QelrunResult r = run_qelrun({"/bin/sh", "-c", script}, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dst.path() + "\n" + c.out) << r.err;
    // What the command wrote went to the source; the destination itself
    // was never touched.
    struct stat st;
    EXPECT_NE(stat((dst.path() + "/f").c_str(), &st), 0);
    EXPECT_NE(stat((dst.path() + "/made").c_str(), &st), 0);
  }
  struct stat st;
  EXPECT_EQ(stat((src.path() + "/made").c_str(), &st), 0) << "the writable bind wrote through";
}

// SIGINT and SIGQUIT sent to qelrun reach the command, which may handle
// them; qelrun then reports the command's own ending.
TEST(Qelrun, PassesSigintAndSigquitOn) {
  for (const char* sig : {"SIGINT", "SIGQUIT"}) {
    SCOPED_TRACE(sig);
    std::string code = std::string(
                           "import os, signal, sys, time\n"
                           "signal.signal(signal.") +
                       sig +
                       ", lambda *a: (print('got it'), sys.exit(3)))\n"
                       "os.kill(os.getppid(), signal." +
                       sig +
                       ")\n"
                       "time.sleep(60)\n"
                       "print('not reached')\n";
    QelrunOptions o;
    o.library = false;
    QelrunResult r = run_qelrun({kPython, "-c", code}, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "got it\n");
  }
}

TEST(Qelrun, OwnFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // runner arguments
    const char* message;
  } kCases[] = {
      // Nothing to run.
      {"no command", {"--quiet"}, "qelrun: no command given"},
      // A library that does not exist is an error, not a silent native run.
      {"missing library", {"--library", "/nonexistent/qellib.so", "/bin/true"},
       "qelrun: library /nonexistent/qellib.so"},
      // Conflicting options.
      {"both library options", {"--no-library", "--library", "/x.so", "/bin/true"},
       "exclude each other"},
      {"bad env", {"--env", "NOEQUALS", "/bin/true"}, "--env wants NAME=VALUE"},
      {"policy not a directory", {"--policy", "/nonexistent/policy", "/bin/true"},
       "is not a directory"},
      // Binds never create their destination on the host.
      {"bind destination missing", {"--bind", "/etc:/nonexistent/qel-dst", "/bin/true"},
       "qelrun: bind destination /nonexistent/qel-dst"},
      {"bind without destination", {"--ro-bind", "/etc", "/bin/true"}, "--ro-bind wants SRC:DST"},
      {"chdir to nowhere", {"--chdir", "/nonexistent/dir", "/bin/true"}, "cannot change to /nonexistent/dir"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kQelrun};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_command(argv);
    EXPECT_EQ(r.status, 125);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
}

}  // namespace
}  // namespace qeltest
