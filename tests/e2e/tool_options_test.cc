// The command lines of the tools: --version and --help everywhere, values
// given as --option=value or as the next word, the command's own options left
// to the command, and the usage errors.
#include <gtest/gtest.h>

#include "e2e/runner.h"

namespace qeltest {
namespace {

const std::string kQelpolicy = QEL_BUILD_DIR "/bin/qelpolicy";

TEST(ToolOptions, CommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    const char* out;  // text standard output must contain ("" for any)
    const char* err;  // text standard error must contain ("" for any)
  } kCases[] = {
      {"qelrun version", {kQelrun, "--version"}, 0, "qelrun (qellib) ", ""},
      {"qelagent version", {kQelagent, "--version"}, 0, "qelagent (qellib) ", ""},
      {"qelpolicy version", {kQelpolicy, "--version"}, 0, "qelpolicy (qellib) ", ""},
      {"qelsecret version", {QEL_BUILD_DIR "/bin/qelsecret", "--version"}, 0, "qelsecret (qellib) ", ""},
      {"qelsites version", {QEL_BUILD_DIR "/bin/qelsites", "--version"}, 0, "qelsites (qellib) ", ""},
      // The function's audit program answers without handing anything on.
      {"qelfnaudit version", {QEL_BUILD_DIR "/bin/qelfnaudit", "--version"}, 0, "qelfnaudit (qellib) ", ""},
      {"qelrun help", {kQelrun, "-h"}, 0, "usage: qelrun", ""},
      {"qelpolicy command help", {kQelpolicy, "show-load", "--help"}, 0, "usage: qelpolicy", ""},
      // --option=value and --option value are the same.
      {"equals form",
       {kQelrun, "--quiet", "--no-library", "--env=QELCASE=v", "/bin/sh", "-c", "echo $QELCASE"},
       0, "v\n", ""},
      {"separate value",
       {kQelrun, "--quiet", "--no-library", "--env", "QELCASE=w", "/bin/sh", "-c", "echo $QELCASE"},
       0, "w\n", ""},
      // Options after the command belong to the command.
      {"command options untouched",
       {kQelrun, "--quiet", "--no-library", "/bin/sh", "-c", "echo \"$@\"", "sh", "--quiet", "-h"},
       0, "--quiet -h\n", ""},
      {"qelrun missing value", {kQelrun, "--policy"}, 125, "", "--policy wants a value"},
      {"qelrun unknown option", {kQelrun, "--frobnicate", "/bin/true"}, 125, "",
       "unknown option: --frobnicate"},
      {"qelagent number", {kQelagent, "--read-timeout=abc"}, 2, "", "wants a number"},
      {"qelagent operand", {kQelagent, "stray"}, 2, "", "bad argument: stray"},
      {"qelpolicy unknown command option", {kQelpolicy, "show-load", "--bogus", "/"}, 2, "",
       "unknown option: --bogus"},
      {"qelpolicy operand count", {kQelpolicy, "show-load", "a", "b"}, 2, "",
       "usage: qelpolicy show-load DIR"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_command(c.argv);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qeltest
