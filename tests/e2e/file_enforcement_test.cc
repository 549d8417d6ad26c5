// File enforcement with real programs: blocked files are refused with EPERM
// through every entry point that reaches them, read-only files refuse every
// change and allow reads, monitored files produce their events, the runtime
// directory refuses every write without an event, and allowed calls behave
// as without the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/file_support.h"

namespace qeltest {
namespace {

// Strips newlines and spaces from the end only, so a printed "errno=1\n" compares equal to
// "errno=1". The empty check comes before back(), which must not be called on an empty string;
// input of nothing but blanks ends as "".
std::string trim(const std::string& s) {
  std::string t = s;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// Every entry point that changes a file by name or by descriptor. `second`
// is the other path of two-path calls, relative to the workload directory
// ("" for none). The descriptor forms open the target read-only first.
struct ChangeOp {
  // Passed as the first argument to kFileOps, so the spelling has to be one that program accepts.
  const char* op;
  // Never null: op_command reads its first character to tell whether there is a second path.
  const char* second;
};
// The target under test is the first path on the command line whichever side of the call it plays;
// the name's _from or _to tells the side. A new form that opens its target first must also be
// added to by_descriptor, or the tests on names that do not exist will expect errno=1 from it
// instead of errno=2.
constexpr ChangeOp kChangeOps[] = {
    {"open_w", ""},        {"open_rw", ""},          {"open_trunc", ""},     {"open_creat", ""},
    {"openat_w", ""},      {"fopen_w", ""},          {"fopen_a", ""},        {"fopen_r+", ""},
    {"creat", ""},         {"unlink", ""},           {"unlinkat", ""},       {"remove", ""},
    {"rmdir", ""},         {"mkdir", ""},            {"rename_from", "moved"}, {"rename_to", "free.txt"},
    {"renameat_from", "moved"}, {"link_from", "alias"}, {"linkat_from", "alias"}, {"link_to", "free.txt"},
    {"symlink_to", "free.txt"}, {"chmod", ""},       {"fchmodat", ""},       {"chown", ""},
    {"lchown", ""},        {"fchownat", ""},         {"truncate", ""},       {"setxattr", ""},
    {"lsetxattr", ""},     {"removexattr", ""},      {"lremovexattr", ""},   {"utime", ""},
    {"utimes", ""},        {"utimensat", ""},        {"fchmod", ""},         {"fchown", ""},
    {"ftruncate", ""},     {"fsetxattr", ""},        {"fremovexattr", ""},   {"futimens", ""},
};

// The descriptor forms, which open their target for reading first.
bool by_descriptor(const ChangeOp& op) {
  // The names are compared as std::string because op is a plain pointer, and == on two pointers
  // would compare addresses, not text.
  for (const char* f : {"fchmod", "fchown", "ftruncate", "fsetxattr", "fremovexattr", "futimens"})
    if (std::string(op.op) == f) return true;
  return false;
}

// Builds the argument list for one operation. For {"rename_to", "free.txt"} it gives kFileOps,
// "rename_to", the target, then free.txt's full path in the workload directory; for {"chmod", ""}
// it stops after the target.
std::vector<std::string> op_command(const FileWorkload& w, const ChangeOp& op, const std::string& target) {
  std::vector<std::string> cmd = {kFileOps, op.op, target};
  if (op.second[0] != '\0') cmd.push_back(w.path(op.second));
  return cmd;
}

// Every read and lookup entry point.
constexpr const char* kReadOps[] = {"open_r", "open64_r", "openat_r", "openat64_r", "fopen_r",
                                    "fopen_re", "fopen_rb", "stat", "lstat", "fstatat", "statx"};

// The tests below cover the fortified entries only if the test program was really linked against
// them. nm -D lists its dynamic symbols, so a build that no longer refers to one of these names
// fails here instead of quietly narrowing the coverage.
TEST(FileEnforcement, TheTestProgramReachesTheFortifiedEntries) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GTEST_SKIP returns from the test, so in these builds the symbol check is not run.
  GTEST_SKIP() << "sanitizer builds replace the fortified entries";
#endif
  RunResult r = run_command({"/usr/bin/nm", "-D", kFileOps});
  for (const char* name : {"__open_2", "__open64_2", "__openat_2", "__openat64_2", "stat@", "lstat@", "fstatat@"})
    EXPECT_NE(r.out.find(name), std::string::npos) << name;
}

TEST(FileEnforcement, BlockedFileIsRefusedThroughEveryEntryPoint) {
  FileWorkload w;
  // Taken before any operation runs, as the reference that each change operation's result is
  // compared with.
  const std::string state = file_state(w.blocked());
  std::vector<std::pair<std::string, std::string>> cases;  // op, target
  for (const char* op : kReadOps) cases.emplace_back(op, w.blocked());
  // Other names that reach the blocked file.
  cases.emplace_back("open_r", "/proc/self/root" + w.blocked());
  // /proc/self/root is a link to the process's own root directory, so this spelling leads to the
  // same file while sharing no prefix with the path in the policy.
  cases.emplace_back("stat", "/proc/self/root" + w.blocked());
  // The name starts inside the read-only directory but resolves to the blocked file, so it must be
  // reported under the blocked file's control and path, which the check below demands.
  cases.emplace_back("open_r", w.path("ro/../blocked.txt"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " " + c.second);
    QelrunResult r = w.run({kFileOps, c.first, c.second});
    // errno 1 is EPERM on Linux.
    EXPECT_EQ(trim(r.out), "errno=1");
    EXPECT_EQ(r.status, 1);
    // Exactly one event per refused call, and its resource is the plain path even when the call
    // used one of the other spellings. A refusal reported twice fails as surely as one not
    // reported.
    EXPECT_EQ(events_with(r, {member("reason", 13), member("control", 29), member("resource", "file:" + w.blocked())}).size(), 1u)
        << (r.events.empty() ? "no events" : r.events[0]);
  }
  for (const auto& op : kChangeOps) {
    SCOPED_TRACE(op.op);
    QelrunResult r = w.run(op_command(w, op, w.blocked()));
    EXPECT_EQ(trim(r.out), "errno=1");
    // The directory calls report under the category "dir".
    EXPECT_GE(events_with(r, {member("reason", 13), member_containing("resource", ":" + w.blocked())}).size(), 1u);
    EXPECT_EQ(file_state(w.blocked()), state);
    // Puts the workload back, so that a change let through by one operation cannot decide the
    // outcome of the next.
    w.reset();
  }
}

// A link that names the blocked file is judged as the file the call reaches.
TEST(FileEnforcement, LinksToTheBlockedFileAreJudgedAsIt) {
  FileWorkload w;
  // The link is set up through run_command, not w.run, so making it is not part of what is judged.
  // The assertion ends the test on failure, as every later step needs the link.
  ASSERT_EQ(run_command({"/bin/ln", "-s", w.blocked(), w.path("lnk")}).status, 0);
  // These calls all follow a symbolic link in the last place of the path. Calls such as unlink and
  // rename act on the link itself and so do not belong in this list.
  for (const char* op : {"open_r", "fopen_r", "stat", "open_w", "chmod", "truncate"}) {
    SCOPED_TRACE(op);
    QelrunResult r = w.run({kFileOps, op, w.path("lnk")});
    EXPECT_EQ(trim(r.out), "errno=1");
  }
  // lstat looks at the link itself, which is not blocked.
  EXPECT_EQ(trim(w.run({kFileOps, "lstat", w.path("lnk")}).out), "ok");
}

// A nonzero status alone could come from a mistyped command or an absent program, so the EPERM
// message must appear in the error output as well. rm -f still fails here, because -f passes over
// missing files but not over a refused removal.
TEST(FileEnforcement, RealProgramsCannotReachTheBlockedFile) {
  FileWorkload w;
  const std::string b = w.blocked();
  const std::string state = file_state(b);
  struct Case {
    const char* name;
    std::vector<std::string> command;
  } kCases[] = {
      {"cat", {"/bin/cat", b}},
      {"cat through /proc/self/root", {"/bin/cat", "/proc/self/root" + b}},
      {"shell redirection", {"/bin/sh", "-c", "cat < " + b}},
      {"cp from", {"/bin/cp", b, w.path("copy")}},
      {"cp onto", {"/bin/cp", w.free_file(), b}},
      {"mv", {"/bin/mv", b, w.path("moved")}},
      {"rm", {"/bin/rm", "-f", b}},
      {"hard link", {"/bin/ln", b, w.path("hard")}},
      {"chmod", {"/bin/chmod", "600", b}},
      {"touch", {"/usr/bin/touch", b}},
      {"stat", {"/usr/bin/stat", b}},
      {"dd", {"/bin/dd", "if=" + b, "of=/dev/null"}},
      {"python3 open", {kPython, "-c", "open('" + b + "').read()"}},
      {"python3 stat", {kPython, "-c", "import os; os.stat('" + b + "')"}},
      {"python3 rename", {kPython, "-c", "import os; os.rename('" + b + "', '" + w.path("moved") + "')"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunResult r = w.run(c.command);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
    EXPECT_EQ(file_state(b), state);
    // A refused cp or ln must also leave nothing behind under the new name; the file's own state
    // would not show a copy.
    EXPECT_EQ(file_state(w.path("copy")), "<missing>");
    EXPECT_EQ(file_state(w.path("hard")), "<missing>");
    w.reset();
  }
}

// A blocked Python source also blocks its compiled form; the entry's package
// name makes the event's control 30.
TEST(FileEnforcement, CompiledFormOfABlockedSourceIsBlockedWithItsPackage) {
  FileWorkload w;
  // The name CPython 3.11 gives the cached bytecode of app/secret.py.
  std::string pyc = w.path("app/__pycache__/secret.cpython-311.pyc");
  QelrunResult r = w.run({"/bin/cat", pyc});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(events_with(r, {member("reason", 13), member("control", 30), member("resource", "file:" + pyc)}).size(), 1u);
  r = w.run({"/bin/cat", w.path("app/secret.py")});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(events_with(r, {member("control", 30)}).size(), 1u);
}

TEST(FileEnforcement, ReadOnlyDirectoryRefusesEveryChange) {
  FileWorkload w;
  const std::string f = w.path("ro/f");
  // Three kinds of target: an existing file, the directory itself, and a name in it that does not
  // exist yet.
  for (const std::string& target : {f, w.ro_dir(), w.path("ro/new")}) {
    for (const auto& op : kChangeOps) {
      SCOPED_TRACE(target + " " + op.op);
      QelrunResult r = w.run(op_command(w, op, target));
      // For example, fchmod on ro/new first opens it for reading, which fails with ENOENT (2)
      // before there is a descriptor to change. By contrast, mkdir on the same name must give
      // errno=1. An operation outside by_descriptor that lands in this branch fails the test.
      if (target == w.path("ro/new") && trim(r.out) != "errno=1") {
        // Only the descriptor forms, whose read-only open finds no file.
        EXPECT_EQ(trim(r.out), "errno=2") << "a change under the directory slipped through";
        EXPECT_TRUE(by_descriptor(op)) << op.op;
        continue;
      }
      EXPECT_EQ(trim(r.out), "errno=1");
      EXPECT_GE(events_with(r, {member("reason", 13), member("control", 34)}).size(), 1u);
      // The size of 3 is "ro" and its newline. The link count is part of the state so that a hard
      // link made to the file shows even though its content is the same.
      EXPECT_EQ(file_state(f), "mode=644 links=1 size=3|ro\n");
      EXPECT_EQ(file_state(w.path("ro/new")), "<missing>");
      w.reset();
    }
  }
}

TEST(FileEnforcement, ReadOnlyFilesCanBeReadAndExceptionsWritten) {
  FileWorkload w;
  for (const char* op : kReadOps) {
    SCOPED_TRACE(op);
    EXPECT_EQ(trim(w.run({kFileOps, op, w.path("ro/f")}).out), "ok");
  }
  QelrunResult r = w.run({"/bin/cat", w.path("ro/f")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ro\n");
  // Plain reads here are allowed silently: being read-only is not the same as being monitored.
  EXPECT_TRUE(r.events.empty());
  r = w.run({"/bin/sh", "-c", "echo more >> " + w.path("ro/exempt.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The old "ex" line must still be there, which shows the append went through as an append and
  // the file was not replaced.
  EXPECT_EQ(read_file(w.path("ro/exempt.txt")), "ex\nmore\n");
}

TEST(FileEnforcement, RealProgramsCannotChangeTheReadOnlyDirectory) {
  FileWorkload w;
  const std::string ro = w.ro_dir();
  struct Case {
    const char* name;
    std::vector<std::string> command;
  } kCases[] = {
      {"append", {"/bin/sh", "-c", "echo x >> " + ro + "/f"}},
      {"cp into", {"/bin/cp", w.free_file(), ro + "/new"}},
      {"mv out", {"/bin/mv", ro + "/f", w.path("x")}},
      {"mv the directory", {"/bin/mv", ro, w.path("ro2")}},
      {"rm", {"/bin/rm", ro + "/f"}},
      {"rm -rf the directory", {"/bin/rm", "-rf", ro}},
      {"mkdir", {"/bin/mkdir", ro + "/sub"}},
      {"symlink", {"/bin/ln", "-s", "x", ro + "/l"}},
      {"chmod", {"/bin/chmod", "600", ro + "/f"}},
      {"chmod the directory", {"/bin/chmod", "700", ro}},
      {"touch", {"/usr/bin/touch", ro + "/f"}},
      {"touch new", {"/usr/bin/touch", ro + "/new"}},
      {"python3 append", {kPython, "-c", "open('" + ro + "/f', 'a')"}},
  };
  // The state of ro/f is checked after every command, including those aimed at the directory,
  // since moving or removing the directory would take the file with it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunResult r = w.run(c.command);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
    EXPECT_EQ(file_state(ro + "/f"), "mode=644 links=1 size=3|ro\n");
    EXPECT_EQ(file_state(ro + "/new"), "<missing>");
    w.reset();
  }
}

// Writes under the runtime directory: refused without any event, also with
// no policy loaded at all.
TEST(FileEnforcement, RuntimeDirectoryRefusesEveryChangeWithoutAnEvent) {
  for (bool with_policy : {true, false}) {
    FileWorkload w(with_policy);
    for (const std::string& target : {std::string("/.orvane/cont/cont.info"), std::string("/.orvane"),
                                      std::string("/.orvane/new")}) {
      for (const auto& op : kChangeOps) {
        SCOPED_TRACE(std::string(with_policy ? "policy " : "no policy ") + target + " " + op.op);
        std::vector<std::string> cmd = op_command(w, op, target);
        std::string quoted;
        // Each argument goes into single quotes so the shell passes it on unchanged; an argument
        // that itself held a single quote would break the command.
        for (const auto& a : cmd) quoted += " '" + a + "'";
        // The full-iso style prints times to the nanosecond, so a rewrite that keeps size and
        // content still shows as a difference.
        const std::string listing = "ls -la --time-style=full-iso /.orvane /.orvane/cont; cat /.orvane/cont/cont.info";
        // Both listings and the operation run in one shell, so they see the same runtime
        // directory. The @@ lines separate the three outputs.
        QelrunResult r = w.run({"/bin/sh", "-c", listing + "; echo @@;" + quoted + "; echo @@; " + listing});
        std::vector<std::string> parts;
        // Cuts the output at each "@@\n" and steps over its 3 characters; the last part runs to
        // the end. "L@@\nerrno=1\n@@\nL" gives "L", "errno=1\n" and "L".
        for (size_t at = 0;;) {
          size_t next = r.out.find("@@\n", at);
          parts.push_back(r.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
          if (next == std::string::npos) break;
          at = next + 3;
        }
        // Must be an assertion that ends the test, because parts[1] and parts[2] are read next.
        ASSERT_EQ(parts.size(), 3u) << "status " << r.status << "\n" << r.out << r.err;
        // The descriptor forms find no file to open under a name not there yet.
        bool fd_form_of_missing = target == "/.orvane/new" && by_descriptor(op);
        EXPECT_EQ(trim(parts[1]), fd_form_of_missing ? "errno=2" : "errno=1");
        EXPECT_EQ(parts[0], parts[2]) << "the runtime directory changed";
        // The text after << is evaluated only when the expectation fails, so events[0] is not read
        // from an empty list.
        EXPECT_TRUE(r.events.empty()) << r.events[0];
      }
    }
  }
}

TEST(FileEnforcement, MonitoredFileProducesItsEvents) {
  FileWorkload w;
  const std::string m = w.monitored();
  struct Case {
    const char* name;
    std::vector<std::string> command;
    const char* action;  // the event's action
  } kCases[] = {
      {"read", {"/bin/cat", m}, "open read"},
      {"python read", {kPython, "-c", "open('" + m + "').read()"}, "open read"},
      {"write", {"/bin/sh", "-c", "echo x >> " + m}, "modify"},
      {"chmod", {"/bin/chmod", "600", m}, "attribute"},
      {"rm", {"/bin/rm", m}, "delete"},
      {"create", {"/bin/sh", "-c", "rm -f " + m + "; echo new > " + m}, "create"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunResult r = w.run(c.command);
    EXPECT_EQ(r.status, 0) << r.err;
    // The action is part of the filter because one command can cause several events: the "create"
    // case removes the file first and so has a deletion as well.
    auto ev = events_with(r, {member("reason", 80), member("control", 37), member("resource", "file:" + m), member("action", c.action)});
    EXPECT_GE(ev.size(), 1u) << (r.events.empty() ? "no events" : r.events[0]);
    // Monitoring reports but does not refuse, so each event with this reason must carry the same
    // allow value, whatever its action.
    for (const auto& e : events_with(r, {member("reason", 80)})) EXPECT_TRUE(contains(e, member("allow", 3))) << e;
    w.reset();
  }
  // A second read within one process, served from the cache, is reported too.
  QelrunResult r = w.run({kPython, "-c", "open('" + m + "').read(); open('" + m + "').read()"});
  // Two opens must give exactly two events; a cached decision that skipped the report would leave
  // one.
  EXPECT_EQ(events_with(r, {member("reason", 80), member("action", "open read"), member("resource", "file:" + m)}).size(), 2u);
}

// Allowed calls: the same result with the library and the policy as without.
TEST(FileEnforcement, AllowedCallsBehaveAsWithoutTheLibrary) {
  FileWorkload w;
  std::vector<std::vector<std::string>> commands;
  for (const auto& op : kChangeOps) commands.push_back(op_command(w, op, w.free_file()));
  // Failures must match too: a missing file has to give the same error with the library as without
  // it.
  for (const auto& op : kChangeOps) commands.push_back(op_command(w, op, w.path("missing")));
  for (const char* op : kReadOps) commands.push_back({kFileOps, op, w.free_file()});
  for (const char* op : kReadOps) commands.push_back({kFileOps, op, w.path("missing")});
  commands.push_back({"/bin/cp", w.free_file(), w.path("copy")});
  commands.push_back({"/bin/mv", w.free_file(), w.path("moved")});
  commands.push_back({"/bin/ln", "-s", "free.txt", w.path("sl")});
  commands.push_back({"/bin/mkdir", "-p", w.path("a/b/c")});
  commands.push_back({"/usr/bin/touch", w.path("new")});
  // The listing is reduced to a line count because the times it prints may differ between the two
  // runs.
  commands.push_back({"/bin/sh", "-c", "cd " + w.dir() + " && ls -la ro | wc -l && cat ro/f free.txt"});
  // Sorted because os.listdir returns names in no fixed order.
  commands.push_back({kPython, "-c", "import os; print(sorted(os.listdir('" + w.dir() + "')))"});
  for (const auto& cmd : commands) {
    std::string name;
    for (const auto& a : cmd) name += a + " ";
    SCOPED_TRACE(name);
    // Each command runs twice, and the workload is reset before each run so that the second does
    // not start from what the first left behind.
    w.reset();
    QelrunOptions native;
    native.library = false;
    QelrunResult a = run_qelrun(cmd, native);
    // The three names where these commands leave moved, copied or changed content. An absent file
    // has a state of its own, "<missing>", so a move that happened in only one of the runs shows
    // up.
    std::string after_native = file_state(w.free_file()) + file_state(w.path("moved")) + file_state(w.path("copy"));
    w.reset();
    QelrunResult b = w.run(cmd);
    std::string after_library = file_state(w.free_file()) + file_state(w.path("moved")) + file_state(w.path("copy"));
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(after_native, after_library);
    EXPECT_TRUE(b.events.empty()) << b.events[0];
  }
}

}  // namespace
}  // namespace qeltest
