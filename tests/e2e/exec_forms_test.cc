// Every way of starting a program is judged, and the library is in every
// child it lets run: each exec form, system, popen, posix_spawn,
// posix_spawnp, a vfork child and Python's subprocess; also programs run from
// memory, and agents that do not behave.
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

constexpr const char* kForms = QEL_BUILD_DIR "/bin/qeltest_exec_forms";

const char* const kExecForms[] = {"execl",  "execlp",  "execle",   "execv",
                                  "execvp", "execvpe", "execve",   "execveat",
                                  "execveat-fd", "fexecve"};
const char* const kSpawnForms[] = {"posix_spawn", "posix_spawnp"};
const char* const kShellForms[] = {"system", "popen"};

// The searching forms judge the file the C library's search will run: an
// earlier PATH entry that is a directory or not executable is passed over,
// and an unset PATH means the default one.
TEST(ExecForms, SearchingFormsJudgeTheFileThatRuns) {
  TempDir dirs;
  dirs.write("dir/id/keep", "");                    // a directory named id
  dirs.write("plain/id", "not a program");          // a file without execute permission
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> command;
  } kCases[] = {
      {"directory first", {"PATH=" + dirs.path() + "/dir:/usr/bin"}, {"/usr/bin/env", "id", "-u"}},
      {"not executable first", {"PATH=" + dirs.path() + "/plain:/usr/bin"}, {"/usr/bin/env", "id", "-u"}},
      {"PATH unset", {}, {"/usr/bin/env", "-u", "PATH", "id", "-u"}},
  };
  ExecRuntime rt(R"({"name": "no-id", "block_executables": ["/usr/bin/id"]})");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.env = c.env;
    QelrunResult r = run_qelrun(c.command, o);
    // env reports the refused exec and exits 126.
    EXPECT_EQ(r.status, 126) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "Permission denied")) << r.err;
    std::vector<std::string> a = alerts(r.events);
    ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
    EXPECT_TRUE(contains(a[0], member("resource", "file:/usr/bin/id"))) << a[0];
  }
}

// An ordinary policy: protection on, nothing that concerns the shell.
constexpr const char* kOrdinary = R"({"name": "ordinary", "block_executables": ["/usr/bin/nc"]})";

TEST(ExecForms, EveryFormRunsWithTheLibraryInTheChild) {
  ExecRuntime rt(kOrdinary);
  QelrunOptions o;
  o.policy_dir = rt.path();
  QelrunResult r = run_qelrun({kForms}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> all(std::begin(kExecForms), std::end(kExecForms));
  all.insert(all.end(), std::begin(kSpawnForms), std::end(kSpawnForms));
  all.insert(all.end(), std::begin(kShellForms), std::end(kShellForms));
  all.push_back("vfork");
  for (const std::string& f : all) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(contains(r.out, f + " ran\n")) << r.out;
    EXPECT_TRUE(contains(r.out, f + " preloaded\n")) << r.out;
    EXPECT_TRUE(contains(r.out, f + ": status 0\n")) << r.out;
  }
  // A missing program fails as it does without the library, and the
  // process's environment is left as it was.
  for (const char* f : {"missing-execv", "missing-execl", "missing-execvp", "missing-execlp"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(contains(r.out, std::string(f) + ": returned: No such file or directory\n")) << r.out;
    EXPECT_TRUE(contains(r.out, std::string(f) + ": environ unchanged\n")) << r.out;
  }
  EXPECT_TRUE(contains(r.out, "execvp missing: No such file or directory\n")) << r.out;
  EXPECT_TRUE(alerts(r.events).empty()) << testing::PrintToString(r.events);
}

// When the child's environment cannot be built for want of memory, the
// exec is refused with ENOMEM: the program never runs without the library
// (it would print an empty LD_PRELOAD, or none). Without the library the
// same exec runs.
TEST(ExecForms, NoMemoryForTheChildEnvironmentRefusesTheExec) {
  // The program brings its own allocator, which a sanitizer's runtime
  // (replacing the allocator too) does not let it do.
  if (!loaded_sanitizer_runtimes().empty())
    GTEST_SKIP() << "sanitizer build: the program replaces the allocator the sanitizer replaces";
  ExecRuntime rt(kOrdinary);
  for (const char* form : {"execve", "execv"}) {
    SCOPED_TRACE(form);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({QEL_BUILD_DIR "/bin/qeltest_exec_nomem", form}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "exec refused: Cannot allocate memory\n") << r.err;
    o.library = false;
    r = run_qelrun({QEL_BUILD_DIR "/bin/qeltest_exec_nomem", form}, o);
    EXPECT_FALSE(contains(r.out, "exec refused")) << r.out;
  }
}

TEST(ExecForms, BlockedShellIsRefusedByEveryForm) {
  ExecRuntime rt(R"({"name": "no-sh", "block_executables": ["/bin/sh"]})");
  QelrunOptions o;
  o.policy_dir = rt.path();
  std::vector<std::string> cmd = {kForms};
  for (const char* f : kExecForms) cmd.push_back(f);
  for (const char* f : kSpawnForms) cmd.push_back(f);
  for (const char* f : kShellForms) cmd.push_back(f);
  cmd.push_back("vfork");
  QelrunResult r = run_qelrun(cmd, o);
  ASSERT_EQ(r.status, 0) << r.err;
  // A vfork child is no way around the block list (it exits 126 on EACCES).
  EXPECT_TRUE(contains(r.out, "vfork: status 126\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "vfork ran")) << r.out;
  for (const char* f : kExecForms) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(contains(r.out, std::string(f) + ": returned: Permission denied\n")) << r.out;
    EXPECT_FALSE(contains(r.out, std::string(f) + " ran")) << r.out;
  }
  for (const char* f : kSpawnForms) {
    SCOPED_TRACE(f);
    // The refusal is the return value; errno stays as the caller had it.
    EXPECT_TRUE(contains(r.out, std::string(f) + ": failed: Permission denied\n")) << r.out;
    EXPECT_FALSE(contains(r.out, std::string(f) + ": errno changed")) << r.out;
  }
  for (const char* f : kShellForms) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(contains(r.out, std::string(f) + ": failed: Permission denied\n")) << r.out;
  }
  // One alert per refusal, each naming the shell that was to run.
  const size_t refusals =
      std::size(kExecForms) + std::size(kSpawnForms) + std::size(kShellForms) + 1;
  std::vector<std::string> a = alerts(r.events);
  EXPECT_EQ(a.size(), refusals) << testing::PrintToString(a);
  char buf[4096];
  const std::string sh = realpath("/bin/sh", buf) != nullptr ? buf : "/bin/sh";
  for (const auto& e : a) EXPECT_TRUE(contains(e, member("resource", "file:" + sh))) << e;
}

// A copy of the shell made now, and a container "created" a second before
// it: the copy is newer, every program built or installed earlier is older.
class FreshShell {
 public:
  FreshShell() {
    path_ = dir_.write("bin/fresh-sh", read_file("/bin/sh"));
    chmod(path_.c_str(), 0755);
    struct stat st;
    long ctime_sec = stat(path_.c_str(), &st) == 0 ? static_cast<long>(st.st_ctim.tv_sec) : 0;
    info_ = "cont_create_time=" + std::to_string(ctime_sec - 1) + ".000001\n";
  }
  const std::string& path() const { return path_; }
  const std::string& info() const { return info_; }

 private:
  TempDir dir_;
  std::string path_;
  std::string info_;
};

// The road of a vfork child allocates nothing, allowed or refused: the
// program counts its allocator's calls in memory the child shares. Its
// alert still carries the command line when the policy asks for it.
TEST(ExecForms, VforkChildAllocatesNothing) {
  if (!loaded_sanitizer_runtimes().empty())
    GTEST_SKIP() << "a sanitizer's runtime owns the allocator: allocations cannot be counted";
  struct Case {
    const char* name;
    const char* policy;
    const char* status;
    int alerts;
  } kCases[] = {
      {"allowed", kOrdinary, "vfork-alloc: status 0\n", 0},
      {"refused", R"({"name": "no-sh", "block_executables": ["/bin/sh"], "audit_process_cmdline": true})",
       "vfork-alloc: status 126\n", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecRuntime rt(c.policy);
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.env = {"QELLIB_DEBUG=1"};
    QelrunResult r = run_qelrun({kForms, "vfork-alloc"}, o);
    ASSERT_EQ(r.status, 0) << tail(r.err);
    EXPECT_TRUE(contains(r.out, "vfork-alloc: counter works\n")) << r.out;
    EXPECT_TRUE(contains(r.out, c.status)) << r.out;
    EXPECT_TRUE(contains(r.out, "vfork-alloc: 0 allocations in the child\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "qellib_exec_vfork_common return verdict=")) << tail(r.err);
    std::vector<std::string> a = alerts(r.events);
    ASSERT_EQ(a.size(), static_cast<size_t>(c.alerts)) << testing::PrintToString(r.events);
    if (c.alerts == 1) {
      EXPECT_EQ(text_member(a[0], "command").rfind("sh -c echo vfork-alloc ran; grep -q qellib", 0), 0u) << a[0];
      // The same event as every other road: the user's name and the
      // program's digest, read without allocating too.
      const struct passwd* pw = getpwuid(getuid());
      ASSERT_NE(pw, nullptr);
      EXPECT_EQ(text_member(a[0], "euser"), pw->pw_name) << a[0];
      EXPECT_EQ(text_member(a[0], "resource_digest").size(), 64u) << a[0];
    }
  }
}

TEST(ExecForms, ChildrenSharingMemoryGetTheDriftDecision) {
  FreshShell sh;
  ExecRuntime rt(R"({"name": "drift", "exec_lockdown": true})", true, sh.info());
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.env = {"QEL_FORMS_SH=" + sh.path(), "QELLIB_DEBUG=1"};
  std::vector<std::string> cmd = {kForms, "vfork", "execve", "posix_spawn"};
  QelrunResult r = run_qelrun(cmd, o);
  ASSERT_EQ(r.status, 0) << tail(r.err);
  // The vfork child's exec is refused (the child exits 126 on EACCES)...
  EXPECT_TRUE(contains(r.out, "vfork: status 126\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "vfork ran")) << r.out;
  // ...by the restricted decision, which reports without allocating (the
  // thread sanitizer's runtime turns vfork into fork: the full decision).
  bool vfork_is_fork = false;
  for (const auto& rt_path : loaded_sanitizer_runtimes())
    vfork_is_fork = vfork_is_fork || contains(rt_path, "libtsan");
  if (!vfork_is_fork) {
    EXPECT_TRUE(contains(r.err, "qellib_exec_vfork_common return verdict=2")) << tail(r.err);
  }
  EXPECT_TRUE(contains(r.out, "execve: returned: Permission denied\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "posix_spawn: failed: Permission denied\n")) << r.out;
  std::vector<std::string> a = alerts(r.events);
  ASSERT_EQ(a.size(), 3u) << testing::PrintToString(r.events);
  for (const auto& e : a) {
    EXPECT_TRUE(contains(e, member("resource", "file:" + sh.path()))) << e;
    EXPECT_TRUE(contains(e, member("control", 11))) << e;
    EXPECT_TRUE(contains(e, member("rule", "drift"))) << e;
    // Every road reports the same fields, the shared child's among them:
    // the user's name, the program's digest and, for drift, its MD5.
    const struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(text_member(e, "euser"), pw->pw_name) << e;
    EXPECT_EQ(text_member(e, "resource_digest").size(), 64u) << e;
    EXPECT_EQ(text_member(e, "resource_md5").size(), 32u) << e;
  }
}

// Python's subprocess (a vfork child on this interpreter) and os.posix_spawn.
constexpr const char* kPythonChildren = R"PY(
import os, subprocess, sys
prog = sys.argv[1]
probe = 'grep -q qellib /proc/$$/maps && echo preloaded'
try:
    r = subprocess.run([prog, '-c', probe], stdout=subprocess.PIPE)
    print('subprocess', r.returncode, r.stdout.decode().strip(), flush=True)
except PermissionError as e:
    print('subprocess denied', e.errno, flush=True)
try:
    pid = os.posix_spawn(prog, [prog, '-c', probe], dict(os.environ))
    print('posix_spawn', os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
except PermissionError as e:
    print('posix_spawn denied', e.errno, flush=True)
)PY";

TEST(ExecForms, PythonChildrenAreJudged) {
  FreshShell sh;
  struct Case {
    const char* name;
    bool drift;
    const char* out;
  } kCases[] = {
      // Allowed: the child runs with the library in it.
      {"allowed", false, "subprocess 0 preloaded\npreloaded\nposix_spawn 0\n"},
      // The fresh shell is refused on both roads, by drift prevention...
      {"drift", true, "subprocess denied 13\nposix_spawn denied 13\n"},
      // ...and by a block list.
      {"block list", false, "subprocess denied 13\nposix_spawn denied 13\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool blocked = std::string(c.name) == "block list";
    const std::string policy =
        c.drift ? R"({"name": "drift", "exec_lockdown": true})"
                : blocked ? R"({"name": "no-fresh-sh", "block_executables": [")" + sh.path() + R"("]})"
                          : std::string(kOrdinary);
    ExecRuntime rt(policy, true, sh.info());
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({kPython, "-c", kPythonChildren, sh.path()}, o);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(alerts(r.events).size(), c.drift || blocked ? 2u : 0u)
        << testing::PrintToString(r.events);
  }
}

// A child forked without the fork interposer (a raw system call, as inside
// the C library's daemon) has memory of its own: it gets the full decision,
// here seen by the process audit that only the full decision sends.
constexpr const char* kRawFork = R"PY(
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
pid = libc.syscall(57)  # fork
if pid == 0:
    os.execv('/usr/bin/id', ['id', '-u'])
os.waitpid(pid, 0)
)PY";

TEST(ExecForms, ForkOutsideTheInterposerGetsTheFullDecision) {
  ExecRuntime rt(R"({"name": "audit-all", "audit_all_processes": true})");
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.env = {"QELLIB_DEBUG=1"};
  QelrunResult r = run_qelrun({kPython, "-c", kRawFork}, o);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "0\n");
  EXPECT_FALSE(contains(r.err, "qellib_exec_vfork_common")) << tail(r.err);
  std::vector<std::string> a = alerts(r.events);
  ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
  EXPECT_TRUE(contains(a[0], member("resource", "process:/usr/bin/id"))) << a[0];
}

// A digest rule in a vfork child: the child reads the digest itself (on its
// stack) and the rule admits only the content it names.
constexpr const char* kPythonDigestChildren = R"PY(
import os, subprocess, sys
prog = sys.argv[1]
for road in ('subprocess', 'posix_spawn'):
    try:
        if road == 'subprocess':
            rc = subprocess.run([prog, '-c', 'echo ran'], stdout=subprocess.PIPE)
            print(road, rc.returncode, rc.stdout.decode().strip(), flush=True)
        else:
            pid = os.posix_spawn(prog, [prog, '-c', 'echo ran'], dict(os.environ))
            print(road, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
    except PermissionError as e:
        print(road, 'denied', e.errno, flush=True)
)PY";

TEST(ExecForms, DigestRulesHoldInVforkChildren) {
  FreshShell sh;
  char buf[4096];
  const std::string python = realpath(kPython, buf) != nullptr ? buf : kPython;
  RunResult sum = run_command({"/usr/bin/sha256sum", sh.path()});
  ASSERT_EQ(sum.status, 0);
  ExecRuntime rt(R"({"name": "digests", "allow_executables": [")" + python + R"(", ")" + sh.path() +
                 "@SHA256:" + sum.out.substr(0, 64) + R"("]})");
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "original");
    if (changed) {
      FILE* f = fopen(sh.path().c_str(), "a");
      ASSERT_NE(f, nullptr);
      fputc('\n', f);
      fclose(f);
    }
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({kPython, "-c", kPythonDigestChildren, sh.path()}, o);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, changed ? "subprocess denied 13\nposix_spawn denied 13\n"
                             : "subprocess 0 ran\nran\nposix_spawn 0\n")
        << r.err;
    EXPECT_EQ(alerts(r.events).size(), changed ? 2u : 0u) << testing::PrintToString(r.events);
  }
}

// A program written into an anonymous memory file and executed from there,
// through the descriptor (fexecve) and through its /proc name (execve).
constexpr const char* kMemoryExec = R"PY(
import os, sys
fd = os.memfd_create('payload', 0)
with open('/usr/bin/true', 'rb') as f:
    os.write(fd, f.read())
for how in ('fd', 'path'):
    pid = os.fork()
    if pid == 0:
        try:
            if how == 'fd':
                os.execve(fd, ['payload'], dict(os.environ))
            else:
                os.execv('/proc/self/fd/%d' % fd, ['payload'])
        except PermissionError as e:
            os.write(1, ('%s denied %d\n' % (how, e.errno)).encode())
            os._exit(3)
    st = os.waitpid(pid, 0)[1]
    print(how, os.waitstatus_to_exitcode(st), flush=True)
)PY";

TEST(ExecFileless, MemoryFilesAreRefusedWhenThePolicySaysSo) {
  struct Case {
    const char* name;
    const char* policy;
    const char* out;
    size_t alerts;
    int reason, control;
    std::string info;
  } kCases[] = {
      // The switch on: both roads refused, judged by the memory file's name.
      {"blocked", R"({"name": "no-memfd", "block_fileless_exec": true})",
       "fd denied 13\nfd 3\npath denied 13\npath 3\n", 2, 106, 77, ""},
      // Without it the program runs.
      {"allowed", kOrdinary, "fd 0\npath 0\n", 0, 0, 0, ""},
      // Drift prevention: a file without a name came after the container.
      {"drift", R"({"name": "drift", "exec_lockdown": true})",
       "fd denied 13\nfd 3\npath denied 13\npath 3\n", 2, 16, 11,
       created_after({kPython})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecRuntime rt(c.policy, true, c.info);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({kPython, "-c", kMemoryExec}, o);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, c.out) << r.err;
    std::vector<std::string> a = alerts(r.events);
    ASSERT_EQ(a.size(), c.alerts) << testing::PrintToString(r.events);
    for (const auto& e : a) {
      EXPECT_TRUE(contains(e, member("resource", "file:/memfd:payload (deleted)"))) << e;
      EXPECT_TRUE(contains(e, member("reason", c.reason))) << e;
      EXPECT_TRUE(contains(e, member("control", c.control))) << e;
    }
  }
}

// Agents that do not behave change nothing but the diagnostic log.
TEST(ExecAgent, MisbehavingAgentsChangeNoOutcome) {
  // Replaces the runner's agent by a listener that accepts and never reads
  // (or never accepts), living at most 20 seconds.
  auto replace = [](bool accept) {
    std::string py =
        "import socket, os, time\n"
        "p = '/.orvane/mendrel/qelaudit.sock'\n"
        "os.unlink(p)\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.bind(p)\n"
        "s.listen(1)\n"
        "open('/.orvane/ready', 'w').close()\n"
        "end = time.time() + 20\n"
        "kept = []\n"
        "while time.time() < end:\n" +
        std::string(accept ? "    s.settimeout(0.2)\n    try: kept.append(s.accept()[0])\n    except OSError: pass\n"
                           : "    time.sleep(0.2)\n");
    return "( " + std::string(kPython) + " -c \"" + py + "\" >/dev/null 2>&1 & ) ; i=0; while [ ! -e /.orvane/ready ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done";
  };
  struct Case {
    const char* name;
    std::string setup;
  } kCases[] = {
      {"absent", "rm -f /.orvane/mendrel/qelaudit.sock"},
      {"accepts and never reads", replace(true)},
      {"never accepts", replace(false)},
  };
  ExecRuntime rt(R"({"name": "block-nc", "block_executables": ["/usr/bin/nc"]})");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.setup = {c.setup};
    // Several refusals in a row: none of them waits for the agent.
    QelrunResult r = run_qelrun(
        {"/bin/bash", "-c", "for i in 1 2 3 4 5; do nc -h 2>/dev/null; echo $?; done; /usr/bin/id -u"},
        o);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, "126\n126\n126\n126\n126\n0\n") << r.err;
    EXPECT_FALSE(r.timed_out);
    // The runner's own agent is gone: it recorded nothing, and without the
    // diagnostic log nothing of the library reaches the program's streams.
    EXPECT_TRUE(alerts(r.events).empty()) << testing::PrintToString(r.events);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace qeltest
