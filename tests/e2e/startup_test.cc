// What a newcomer sees first: the library's start-up lines with QELLIB_DEBUG,
// silence without it, and lines sent to the agent reported by the runner.
#include <ctype.h>

#include <gtest/gtest.h>

#include "e2e/runner.h"

namespace qeltest {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Lines of err that the library's diagnostic log wrote.
std::vector<std::string> log_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& l : split_lines(err))
    if (l.rfind("*** ", 0) == 0) out.push_back(l);
  return out;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!isdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

// Splits a log line "*** HH:MM:SS.mmm PID=<pid> <message>"; false when the
// line does not have that shape.
bool parse_log_line(const std::string& l, std::string* pid, std::string* message) {
  const std::string shape = "*** 00:00:00.000 PID=";
  if (l.size() <= shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '0' ? isdigit(static_cast<unsigned char>(l[i])) != 0 : l[i] == shape[i];
    if (!ok) return false;
  }
  size_t blank = l.find(' ', shape.size());
  if (blank == std::string::npos) return false;
  *pid = l.substr(shape.size(), blank - shape.size());
  *message = l.substr(blank + 1);
  return all_digits(*pid);
}

// True for a build identification such as
// "2026.1.0.1 commit 0a1b2c3 compiled Dec 22 2026 15:35:25": the four
// numbers, then the commit and the build date.
bool is_version(const std::string& text) {
  size_t commit = text.find(" commit ");
  if (commit == std::string::npos || text.find(" compiled ", commit) != commit + 15) return false;
  for (size_t i = commit + 8; i < commit + 15; ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  std::string v = text.substr(0, commit);
  size_t dot = v.find('.');
  if (dot == std::string::npos) return false;
  std::string parts = v;
  for (char& ch : parts)
    if (ch == '.') ch = '0';
  return all_digits(parts) && v.back() != '.' && v.find("..") == std::string::npos;
}

TEST(Startup, DebugLevelOneLogsVersionAndStart) {
  QelrunOptions o;
  o.env = {"QELLIB_DEBUG=1"};
  QelrunResult r = run_qelrun({"/bin/true"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string version_label = "Tavik Security version ";
  std::string version_pid, start_pid;
  bool facts = false;  // the start-up facts' own line for the process id
  for (const auto& l : log_lines(r.err)) {
    std::string pid, message;
    if (!parse_log_line(l, &pid, &message)) continue;
    if (version_pid.empty() && message.rfind(version_label, 0) == 0) {
      EXPECT_TRUE(is_version(message.substr(version_label.size()))) << l;
      version_pid = pid;
    }
    // The start line names its own process.
    if (start_pid.empty() && message == "process pid " + pid + " start") start_pid = pid;
    if (message == "pid              : " + pid) facts = true;
  }
  EXPECT_FALSE(version_pid.empty()) << "no version line in:\n" << r.err;
  EXPECT_FALSE(start_pid.empty()) << "no start line in:\n" << r.err;
  EXPECT_EQ(version_pid, start_pid);
  EXPECT_TRUE(facts) << "no start-up facts in:\n" << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Startup, NothingOfOursWithoutDebug) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool library;
  } kCases[] = {
      // QELLIB_DEBUG unset: the library writes nothing.
      {"unset", {}, true},
      // Level 0 is off as well.
      {"zero", {"QELLIB_DEBUG=0"}, true},
      // And without the library, debug or not, nothing either.
      {"no library", {"QELLIB_DEBUG=1"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunOptions o;
    o.env = c.env;
    o.library = c.library;
    QelrunResult r =
        run_qelrun({"/bin/sh", "-c", "echo hi; ls / > /dev/null; cat /nonexistent-qel 2>&1"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "hi\ncat: /nonexistent-qel: No such file or directory\n");
    EXPECT_EQ(r.err, "");
  }
}

std::string shell_quote(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    std::string q = "'";
    for (char ch : a) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    out += (out.empty() ? "" : " ") + q + "'";
  }
  return out;
}

TEST(Startup, AgentReceivesAndRunnerReports) {
  const std::vector<std::string> sent = {"alert:{\"k\":1}", "report:state:{\"state\":0}"};
  struct Case {
    const char* name;
    bool library;
    bool from_setup;  // the client runs as a set-up command instead of the command
  } kCases[] = {
      // The client as the command, under the library.
      {"command, library", true, false},
      // The same without the library.
      {"command, native", false, false},
      // Sent during the set-up, before the command runs.
      {"setup", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunOptions o;
    o.library = c.library;
    o.quiet = false;
    std::vector<std::string> command = agent_client_command(sent);
    if (c.from_setup) {
      o.setup = {shell_quote(command)};
      command = {"/bin/true"};
    }
    QelrunResult r = run_qelrun(command, o);
    ASSERT_EQ(r.status, 0) << r.err;
    // Other lines may come from the library itself; ours are there, in order.
    std::vector<std::string> ours;
    for (const auto& e : r.events)
      if (e == sent[0] || e == sent[1]) ours.push_back(e);
    EXPECT_EQ(ours, sent);
    if (!c.library) {
      EXPECT_EQ(r.events, sent) << "nothing but the client talks to the agent";
    }
    EXPECT_TRUE(contains(r.err, "qelrun: exit status 0\n")) << r.err;
    // The report counts the one audit event; the library adds no alerts of
    // its own without a policy.
    EXPECT_TRUE(contains(r.err, "qelrun: 1 event (1 ?)")) << r.err;
  }
}

TEST(Startup, EmbeddedEnforcerKeepsTheContainerIdFile) {
  const std::string id(64, 'c');
  TempDir side;
  const std::string with_id = side.write("cgroup.id", "0::/system.slice/docker-" + id + ".scope\n");
  const std::string without_id = side.write("cgroup.none", "0::/user.slice\n");
  struct Case {
    const char* name;
    bool embedded;         // the embedded enforcer's runtime directory, else the container mode's
    std::string cgroup;    // what the program's /proc/self/cgroup reads
    const char* existing;  // a container id file already there, or null
    std::string want;      // the file's text after start-up, "none" for no file
  } kCases[] = {
      {"id in the cgroup file", true, with_id, nullptr, id},
      {"no id to keep", true, without_id, nullptr, "none"},
      // Only the workload's first process writes it; others leave it.
      {"a file already there", true, with_id, "older", "older"},
      {"container mode keeps no file", false, with_id, nullptr, "none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir policy;
    if (c.embedded) {
      policy.write("boxwarden", "");
      policy.write("mode/mode_bw.txt", "1");
      policy.write("policy/policy.json", R"({"name":"prof","enforce":1})");
    } else {
      policy.write("mode/mode.dat", mode_record());
    }
    if (c.existing != nullptr) policy.write("containerid", c.existing);
    QelrunOptions o;
    o.policy_dir = policy.path();
    // The shell starts with the real cgroup file; the program it becomes,
    // with the same process id, reads the test's.
    QelrunResult r = run_qelrun(
        {"/bin/bash", "-c",
         "mount --bind " + c.cgroup + " /proc/$$/cgroup && exec /bin/bash -c "
         "'cat /.orvane/containerid 2>/dev/null || echo -n none'"},
        o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << r.err;
  }
}

}  // namespace
}  // namespace qeltest
