// Never unprotected in silence: before the command starts, qelrun runs the
// load pass on the runtime directory, prints one summary line, warns about
// every way the directory protects less than it seems to, and with --strict
// refuses to run. The lint findings say what to write instead.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

// One file of a case's runtime directory. The folder in rel matters as much as the name: the same
// content counts as a policy at rtpol/web.json and only earns a warning at policy/other.json.
struct File {
  const char* rel;
  std::string content;
};

// Each case departs from the clean set of three files, and its directory is run twice, without and
// with --strict, so the two results differ only by that option.
TEST(PolicyWarnings, EachSilentCaseIsReportedAndFailsUnderStrict) {
  const std::string info = "contid=qel-warn\nrt_policies='web'\n";
  // The single entry is what makes the clean case's summary end in "1 block_executables"; a second
  // one here would change that count.
  const std::string good = R"({"name": "web", "block_executables": ["/usr/bin/nc"]})";
  // The clean case expects "enforcing", which needs this record: with no mode file the policy runs
  // audit only.
  const std::string mode = mode_record(true);
  struct Case {
    const char* name;
    std::vector<File> files;
    // Matched as a part of standard error, so a text may stop before a detail that can vary, as
    // "(line " does before the line number.
    const char* warning;  // expected on standard error; null: no warning at all
  } kCases[] = {
      // Everything in place: the summary line and no warning.
      {"clean", {{"cont/cont.info", info}, {"rtpol/web.json", good}, {"mode/mode.dat", mode}}, nullptr},
      {"key typo",
       {{"cont/cont.info", info},
        {"rtpol/web.json", R"({"name": "web", "block_executable": ["/usr/bin/nc"]})"},
        {"mode/mode.dat", mode}},
       "unknown key 'block_executable'; the library ignores it (did you mean 'block_executables'?)"},
      {"invalid JSON",
       {{"cont/cont.info", info}, {"rtpol/web.json", "{\"name\": \"web\",\n"}, {"mode/mode.dat", mode}},
       "policy 'web' is not valid JSON (line "},
      {"named policy missing",
       {{"cont/cont.info", "contid=qel-warn\nrt_policies='web','gone'\n"},
        {"rtpol/web.json", good},
        {"mode/mode.dat", mode}},
       "policy 'gone' named by rt_policies does not exist: rtpol/gone.json"},
      {"no container information", {{"rtpol/web.json", good}, {"mode/mode.dat", mode}},
       "no container information cont/cont.info"},
      {"policy in the wrong folder",
       {{"cont/cont.info", info}, {"rtpol/web.json", good}, {"policy/other.json", good}, {"mode/mode.dat", mode}},
       "policy/other.json is not where runtime policies are read"},
      {"policy not named",
       {{"cont/cont.info", info}, {"rtpol/web.json", good}, {"rtpol/other.json", good}, {"mode/mode.dat", mode}},
       "rtpol/other.json is not named by rt_policies"},
      {"no mode file", {{"cont/cont.info", info}, {"rtpol/web.json", good}},
       "no mode file mode/mode.dat: every policy runs audit only"},
      {"nothing at all", {}, "no policy loaded: the command runs unprotected"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The case without files writes nothing, so the directory is made here. The result is ignored
    // because one that already exists serves as well.
    mkdir(dir.path().c_str(), 0755);
    for (const auto& f : c.files) dir.write(f.rel, f.content);
    for (bool strict : {false, true}) {
      SCOPED_TRACE(strict ? "strict" : "plain");
      QelrunOptions o;
      // The summary and the warnings are what the test reads, so qelrun must not be silenced.
      o.quiet = false;
      o.policy_dir = dir.path();
      if (strict) o.extra_args = {"--strict"};
      QelrunResult r = run_qelrun({"/bin/echo", "ran"}, o);
      ASSERT_FALSE(r.timed_out);
      // Holds for both values of strict: with nothing to warn about, --strict must let the command
      // run too.
      if (c.warning == nullptr) {
        EXPECT_TRUE(contains(r.err, "qelrun: 1 policy 'web' enforcing: 1 block_executables\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "warning:")) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ran\n");
        // The checks below need a warning text, and here it is null.
        continue;
      }
      EXPECT_TRUE(contains(r.err, "qelrun: warning: ")) << r.err;
      EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
      // With --strict a warning gives status 125 and empty output, which shows that echo never
      // ran; without it the same warning leaves status 0 and "ran".
      EXPECT_EQ(r.status, strict ? 125 : 0) << r.err;
      EXPECT_EQ(r.out, strict ? "" : "ran\n");
    }
  }
}

// Runs the policy checker on a lone policy file, with no runtime directory around it. The cases
// without a finding guard against reporting rules that are written correctly.
TEST(PolicyWarnings, LintFindingsNameTheFix) {
  struct Case {
    const char* name;
    const char* policy;
    // Also matched as a part of the output. The last case ends in a newline, so it fails if a "did
    // you mean" hint follows for a key that resembles no known one.
    const char* finding;  // null: no finding
  } kCases[] = {
      {"bare directory", R"({"name": "p", "readonly_files": ["/usr"]})",
       "$.readonly_files[0]: '/usr' is a directory: this rule covers the name itself only; use /usr/ to cover the "
       "directory and everything under it"},
      {"directory written right", R"({"name": "p", "readonly_files": ["/usr/", "/etc/*"]})", nullptr},
      {"relative file", R"({"name": "p", "readonly_files": ["etc/shadow"]})",
       "$.readonly_files[0]: 'etc/shadow' is a relative path and never matches: the library compares absolute "
       "paths; write /etc/shadow"},
      {"relative block file", R"({"name": "p", "block_files": ["etc/shadow@pkg"]})", "write /etc/shadow"},
      {"pattern over whole paths", R"({"name": "p", "block_files": ["*.so"]})", nullptr},
      {"relative program", R"({"name": "p", "block_executables": ["bin/nc"]})",
       "'bin/nc' is a relative path and never matches a program; write /bin/nc"},
      {"bare program name", R"({"name": "p", "block_executables": ["nc"]})", nullptr},
      {"multicall allowed by one name", R"({"name": "p", "allow_executables": ["/bin/busybox"]})",
       "'/bin/busybox' is a multicall binary: this allows it only when it is called by that name"},
      {"unknown key far from any", R"({"name": "p", "colour": 1})",
       "$.colour: unknown key 'colour'; the library ignores it\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = dir.write("p.json", c.policy);
    RunResult r = run_command({QEL_BUILD_DIR "/bin/qelpolicy", "validate-runtime", file});
    ASSERT_FALSE(r.timed_out);
    if (c.finding == nullptr) {
      // No finding means status 0 and nothing at all on standard error; a finding means status 1.
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(contains(r.err, c.finding)) << r.err;
    }
  }
}

// --audit runs an enforcing directory audit only for this run: what the
// policy forbids still runs and is reported as a warning, the summary and
// its warning say so, and the directory given keeps its own mode.
TEST(PolicyWarnings, AuditRunsAnEnforcingDirectoryWithoutRefusing) {
  ExecRuntime rt(R"({"name": "rt", "block_executables": ["/usr/bin/id"]})");
  // Taken before the first run and compared after each one, so a run that rewrote the mode file
  // would be noticed.
  const std::string mode_before = read_file(rt.path() + "/mode/mode.dat");
  struct Case {
    bool audit;
    // 126 is the shell's status for a program it found but could not execute. When id does run,
    // its own "0" comes before the rc line.
    const char* out;      // the command's output
    int allow;            // verdict of every event about the program
    const char* summary;  // on standard error
  } kCases[] = {
      {false, "rc=126\n", 2, "qelrun: 1 policy 'rt' enforcing: 1 block_executables\n"},
      {true, "0\nrc=0\n", 3, "qelrun: 1 policy 'rt' audit only: 1 block_executables\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.audit ? "--audit" : "as the directory says");
    QelrunOptions o;
    o.quiet = false;
    o.policy_dir = rt.path();
    if (c.audit) o.extra_args = {"--audit"};
    // The closing echo makes the shell end with 0 whether or not id was refused, so the refusal
    // shows in the output and not in the run's status.
    QelrunResult r = run_qelrun({"/bin/sh", "-c", "/usr/bin/id -u 2>/dev/null; echo rc=$?"}, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_TRUE(contains(r.err, c.summary)) << r.err;
    // Compared with c.audit so that the warning must be present with --audit and absent without
    // it.
    EXPECT_EQ(contains(r.err, "says audit only: nothing is refused"), c.audit) << r.err;
    std::vector<std::string> about = lines_with(alerts(r.events), {member("resource", "file:/usr/bin/id")});
    // Needed before the next check, which would hold for an empty list as 0 == 0.
    EXPECT_FALSE(about.empty()) << testing::PrintToString(r.events);
    // Equal sizes mean that every event about the program carries the expected verdict, not just
    // one of them.
    EXPECT_EQ(lines_with(about, {member("allow", c.allow)}).size(), about.size()) << testing::PrintToString(about);
    EXPECT_EQ(read_file(rt.path() + "/mode/mode.dat"), mode_before);
  }
}

}  // namespace
}  // namespace qeltest
