// Exec enforcement on real programs: block lists, allow lists, root allow
// lists, drift prevention and the start-up judgement, with the events the
// agent receives.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

// The resolved program behind /usr/bin/nc on this machine (a link chain).
std::string resolved(const std::string& path) {
  char buf[4096];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

TEST(ExecBlockList, EnforcingStopsTheProgramAuditOnlyWarns) {
  const std::string nc = resolved("/usr/bin/nc");
  const std::string policy =
      R"({"name": "block-nc", "block_executables": ["/usr/bin/nc"]})";
  struct Case {
    const char* name;
    bool enforce;
    int verdict;    // the event's "allow"
    size_t events;  // alerts expected
  } kCases[] = {
      // Enforcing: the exec fails with EACCES, bash reports it and exits 126.
      {"enforce", true, 2, 1},
      // Audit only: nc runs; the finding is reported as a warning by the
      // exec in bash and again by nc's own start-up check.
      {"audit only", false, 3, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecRuntime rt(policy, c.enforce);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({"/bin/bash", "-c", "nc -h"}, o);
    if (c.enforce) {
      EXPECT_EQ(r.status, 126) << r.err;
      EXPECT_TRUE(contains(r.err, "Permission denied")) << r.err;
    } else {
      EXPECT_NE(r.status, 126) << r.err;
      EXPECT_TRUE(contains(r.out + r.err, "usage")) << r.out << r.err;
    }
    std::vector<std::string> a = alerts(r.events);
    ASSERT_EQ(a.size(), c.events) << testing::PrintToString(r.events);
    if (c.events == 2) {
      EXPECT_TRUE(contains(a[1], member("resource", "file:" + nc))) << a[1];
      EXPECT_TRUE(contains(a[1], member("allow", 3))) << a[1];
    }
    const std::string& e = a[0];
    for (const Member& m :
         {member("resource", "file:" + nc), member("action", "exec"), member("type", "alert"),
          member("rule", "block-nc"), member("policytype", "runtime.policy"),
          member("container", "qeltest"), member("containerid", "qel-exec-test"),
          member("process", "/usr/bin/bash"), member("reason", 14), member("control", 10),
          member("allow", c.verdict)})
      EXPECT_TRUE(contains(e, m)) << m << " missing in " << e;
    for (const char* key : {"timestamp", "time", "pid", "ppid"})
      EXPECT_TRUE(has_number(e, key)) << key << " missing in " << e;
    EXPECT_NE(text_member(e, "euid"), "<missing>") << e;
  }
}

// An event names the container the container information names, and the
// one in the process's cgroup when the information names none.
TEST(ExecEvents, ContainerIdIsTheInformationsElseTheCgroups) {
  const std::string id(64, 'd');
  TempDir side;
  const std::string cgroup = side.write("cgroup", "0::/system.slice/docker-" + id + ".scope\n");
  struct Case {
    const char* name;
    const char* info;  // the container information
    std::string want;  // the start-up event's containerid
  } kCases[] = {
      {"contid named", "contname=qeltest\ncontid=named-id\nrt_policies='rt'\n", "named-id"},
      {"no contid", "contname=qeltest\nrt_policies='rt'\n", id},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir policy;
    policy.write("cont/cont.info", c.info);
    policy.write("rtpol/rt.json", R"({"name": "block-whoami", "block_executables": ["/usr/bin/whoami"]})");
    policy.write("mode/mode.dat", mode_record(false));  // audit only: whoami starts and reports
    QelrunOptions o;
    o.policy_dir = policy.path();
    // The shell starts with the real cgroup file; whoami, with the same
    // process id, reads the test's.
    QelrunResult r = run_qelrun(
        {"/bin/bash", "-c", "mount --bind " + cgroup + " /proc/$$/cgroup && exec /usr/bin/whoami"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The other alert is bash's, at the exec, from its own start-up's id.
    std::string startup;
    for (const std::string& e : alerts(r.events))
      if (!contains(e, member("process", "/usr/bin/bash"))) startup = e;
    ASSERT_FALSE(startup.empty()) << testing::PrintToString(r.events);
    EXPECT_TRUE(contains(startup, member("containerid", c.want))) << startup;
  }
}

TEST(ExecAllowList, ListedRunsOthersAreRefused) {
  ExecRuntime rt(R"({"name": "allow-some", "allow_executables": ["/usr/bin/bash", "/usr/bin/id"]})");
  struct Case {
    const char* name;
    std::vector<std::string> command;
    int status;
    const char* out;
    const char* err_part;
  } kCases[] = {
      // id is listed and runs; whoami is refused at the exec (bash: 126).
      {"exec refused", {"/bin/bash", "-c", "/usr/bin/id -u; /usr/bin/whoami"}, 126, "0\n",
       "Permission denied"},
      // A program that is not listed is stopped by its own start-up check.
      {"start-up refused", {"/usr/bin/whoami"}, 1, "", "Permission denied\n"},
      // A listed program started directly runs.
      {"listed", {"/usr/bin/id", "-u"}, 0, "0\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun(c.command, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(contains(r.err, c.err_part)) << r.err;
    std::vector<std::string> a = alerts(r.events);
    if (c.status == 0) {
      EXPECT_TRUE(a.empty()) << testing::PrintToString(a);
    } else {
      ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
      EXPECT_TRUE(contains(a[0], member("resource", "file:/usr/bin/whoami"))) << a[0];
      EXPECT_TRUE(contains(a[0], member("control", 9))) << a[0];
      EXPECT_TRUE(contains(a[0], member("allow", 2))) << a[0];
    }
  }
}

TEST(ExecRootAllowList, RootMayRunOnlyTheRootList) {
  ASSERT_EQ(geteuid(), 0u) << "the runner keeps the caller's user; these cases need root";
  ExecRuntime rt(R"({"name": "root-list", "separate_executables": true,
                     "allow_root_executables": ["/usr/bin/bash", "/usr/bin/id"]})");
  QelrunOptions o;
  o.policy_dir = rt.path();
  QelrunResult r =
      run_qelrun({"/bin/bash", "-c", "/usr/bin/id -u; /usr/bin/whoami; echo rc=$?"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // id is a root executable; whoami is not and stops before its main.
  EXPECT_EQ(r.out, "0\nrc=1\n");
  EXPECT_TRUE(contains(r.err, "Permission denied\n")) << r.err;
  std::vector<std::string> a = alerts(r.events);
  ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
  EXPECT_TRUE(contains(a[0], member("resource", "file:/usr/bin/whoami"))) << a[0];
  EXPECT_TRUE(contains(a[0], member("control", 8))) << a[0];
  EXPECT_TRUE(contains(a[0], member("rule", "root-list"))) << a[0];
}

TEST(ExecStartup, BlockedRootStopsEveryProgram) {
  ASSERT_EQ(geteuid(), 0u);
  struct Case {
    const char* name;
    bool enforce;
    int status;
    int verdict;
  } kCases[] = {
      // Enforcing: the program never reaches main.
      {"enforce", true, 1, 2},
      // Audit only: it runs and the warning is reported.
      {"audit only", false, 0, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecRuntime rt(R"({"name": "no-root", "block_root": true})", c.enforce);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({"/usr/bin/id", "-u"}, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.enforce) {
      EXPECT_EQ(r.err, "Permission denied\n");
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out, "0\n");
    }
    std::vector<std::string> a = alerts(r.events);
    ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
    for (const Member& m : {member("resource", "proc:0"), member("action", "uid_change"),
                                 member("reason", 15), member("control", 47),
                                 member("allow", c.verdict), member("rule", "no-root")})
      EXPECT_TRUE(contains(a[0], m)) << m << " missing in " << a[0];
  }
}

TEST(ExecDrift, ProgramsAddedAfterCreationAreRefused) {
  // The system programs the cases run are older than the container; a copy
  // made after it was created is newer.
  const std::string created = created_after({"/bin/bash", "/usr/bin/id"});
  TempDir work;
  const std::string fresh = work.path() + "/bin/fresh-id";
  {
    std::string data = read_file("/usr/bin/id");
    ASSERT_FALSE(data.empty());
    work.write("bin/fresh-id", data);
    ASSERT_EQ(chmod(fresh.c_str(), 0755), 0);
  }
  // The same file named through a directory the white list covers.
  const std::string dotted = "/usr/bin/../.." + fresh;
  struct Case {
    const char* name;
    std::string policy;
    std::string program;
    bool refused;
  } kCases[] = {
      // An old program runs.
      {"old program", R"({"name": "drift", "exec_lockdown": true})", "/usr/bin/id", false},
      // A program that appeared after creation is refused.
      {"new program", R"({"name": "drift", "exec_lockdown": true})", fresh, true},
      // The white list lets it through.
      {"white-listed", R"({"name": "drift", "exec_lockdown": true,
                           "exec_lockdown_white_list": ["/tmp/*/fresh-id"]})", fresh, false},
      // A name through /usr/bin/.. is judged by where it leads, not by its text.
      {"dotted name", R"({"name": "drift", "exec_lockdown": true,
                          "exec_lockdown_white_list": ["/usr/bin/*"]})", dotted, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecRuntime rt(c.policy, true, created);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({"/bin/bash", "-c", c.program + " -u"}, o);
    std::vector<std::string> a = alerts(r.events);
    if (c.refused) {
      EXPECT_EQ(r.status, 126) << r.err;
      EXPECT_EQ(r.out, "");
      ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
      for (const Member& m : {member("resource", "file:" + resolved(fresh)),
                                   member("reason", 16), member("control", 11), member("allow", 2)})
        EXPECT_TRUE(contains(a[0], m)) << m << " missing in " << a[0];
      EXPECT_EQ(text_member(a[0], "resource_md5").size(), 32u) << a[0];
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "0\n");
      EXPECT_TRUE(a.empty()) << testing::PrintToString(a);
    }
  }
}

// A multicall binary is judged by the applet name it was invoked by; this
// machine's /bin/busybox is reached through the /bin link.
TEST(ExecMulticall, AppletsAreJudgedByTheirInvokedName) {
  QEL_NEEDS_DYNAMIC_BUSYBOX();
  TempDir dir;
  const std::string nc = dir.path() + "/nc";
  const std::string tru = dir.path() + "/true";
  ASSERT_EQ(symlink("/usr/bin/busybox", nc.c_str()), 0);
  ASSERT_EQ(symlink("/usr/bin/busybox", tru.c_str()), 0);
  struct Case {
    const char* name;
    const char* policy;
    std::string program;
    bool refused;
  } kCases[] = {
      // A bare-name rule names the applet, wherever its link lies.
      {"blocked applet", R"({"name": "mc", "block_executables": ["nc"]})", nc, true},
      {"other applet", R"({"name": "mc", "block_executables": ["nc"]})", tru, false},
      // A rule for busybox itself blocks the binary under any name, an
      // applet's link included: otherwise any link would bypass it.
      {"busybox rule", R"({"name": "mc", "block_executables": ["/usr/bin/busybox"]})", tru, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecRuntime rt(c.policy);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({"/bin/bash", "-c", c.program + " -h >/dev/null 2>&1; echo $?"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.refused) {
      EXPECT_EQ(r.out, "126\n") << r.err;
      ASSERT_EQ(alerts(r.events).size(), 1u) << testing::PrintToString(r.events);
    } else {
      EXPECT_NE(r.out, "126\n") << r.err;
      EXPECT_TRUE(alerts(r.events).empty()) << testing::PrintToString(r.events);
    }
  }
  // Started directly (no exec of ours judged it), the applet is stopped by
  // its own start-up check, which sees the busybox binary and the applet name.
  ExecRuntime rt(R"({"name": "mc", "block_executables": ["nc"]})");
  QelrunOptions o;
  o.policy_dir = rt.path();
  QelrunResult r = run_qelrun({nc, "-h"}, o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Permission denied\n");
  std::vector<std::string> a = alerts(r.events);
  ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
  EXPECT_TRUE(contains(a[0], member("resource", "file:/usr/bin/busybox"))) << a[0];
}

// The decisions the syscall instrumentation asks for, through the exported
// entry points.
constexpr const char* kPrepare = R"PY(
import ctypes, sys
lib = ctypes.CDLL(None)
argv = (ctypes.c_char_p * 2)(b'prog', None)
for path in sys.argv[1:]:
    out = ctypes.c_char_p()
    digest = ctypes.c_char_p()
    rc = lib.prepare_execve(path.encode(), argv, ctypes.byref(out), ctypes.byref(digest))
    print(path, rc, out.value.decode() if out.value else '-')
print('fork', lib.prepare_fork())
)PY";

TEST(ExecPrepare, InstrumentationEntryPointsDecide) {
  ExecRuntime rt(R"({"name": "block-nc", "block_executables": ["/usr/bin/nc"]})");
  QelrunOptions o;
  o.policy_dir = rt.path();
  QelrunResult r = run_qelrun({kPython, "-c", kPrepare, "/usr/bin/nc", "/bin/true"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // A refused program gives -1 and no path; an allowed one 0 and its resolved path.
  EXPECT_EQ(r.out, "/usr/bin/nc -1 -\n/bin/true 0 /usr/bin/true\nfork 0\n") << r.err;
  EXPECT_EQ(alerts(r.events).size(), 1u) << testing::PrintToString(r.events);
}

TEST(ExecAudit, EveryProgramStartIsReportedWhenThePolicyAsks) {
  struct Case {
    const char* name;
    const char* policy;
    const char* command;  // the event's "command"
  } kCases[] = {
      // Audit of every process: the allowed exec is reported with verdict 1.
      {"audit all", R"({"name": "audit-all", "audit_all_processes": true})", ""},
      // With the command line audited, the event carries the argument vector.
      {"with command line",
       R"({"name": "audit-all", "audit_all_processes": true, "audit_process_cmdline": true})",
       "/usr/bin/id -u"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecRuntime rt(c.policy);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({"/bin/bash", "-c", "/usr/bin/id -u"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    // bash's own start under the runner is not reported (its parent is an
    // ordinary process); the exec of id is.
    std::vector<std::string> a = alerts(r.events);
    ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
    for (const Member& m :
         {member("resource", "process:/usr/bin/id"), member("action", "exec"),
          member("reason", 58), member("control", 27), member("allow", 1),
          member("rule", "audit-all"), member("command", c.command)})
      EXPECT_TRUE(contains(a[0], m)) << m << " missing in " << a[0];
  }
}

}  // namespace
}  // namespace qeltest
