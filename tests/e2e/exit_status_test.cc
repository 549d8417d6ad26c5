// The exit statuses the README promises: each tool is driven into each row
// of its table, and the table lists exactly the statuses driven here.
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/runner.h"

namespace qeltest {
namespace {

// Holds the README's exit status table and the tools' real behavior to each other. One part parses
// the table into (tool, status cell) pairs. The test runs commands, checks their numeric status
// and collects the pairs they stand for, and at the end the two sets must match in both
// directions. A new README row therefore needs a case here, and a new case needs its row.
const std::string kBin = QEL_BUILD_DIR "/bin/";

// (tool, status cell) of each row between the README's markers.
std::set<std::pair<std::string, std::string>> readme_rows() {
  std::set<std::pair<std::string, std::string>> rows;
  std::istringstream in(read_file(QEL_SOURCE_DIR "/README.md"));
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // The marker line falls through to the prefix test below and is skipped there, as are table
    // lines whose first cell does not open with a backtick.
    if (line == "<!-- exit statuses of the tools -->") inside = true;
    if (line == "<!-- end of the exit statuses -->") break;
    if (!inside || line.rfind("| `", 0) != 0) continue;
    // | `tool` | status | when |
    size_t a = line.find('`', 3);
    // For "| `qelrun` | 125 | ..." a is 9, b is 11 and c is 17, so the cell is " 125 " before
    // trimming.
    size_t b = line.find('|', a);
    size_t c = line.find('|', b + 1);
    if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
    std::string status = line.substr(b + 1, c - b - 1);
    // The cell must hold something other than spaces, since substr throws when given npos.
    status = status.substr(status.find_first_not_of(' '));
    status = status.substr(0, status.find_last_not_of(' ') + 1);
    rows.emplace(line.substr(3, a - 3), status);
  }
  return rows;
}

TEST(ExitStatus, EveryToolEndsAsTheReadmeSays) {
  TempDir dir;
  const std::string rt = dir.path() + "/rt";
  dir.write("rt/cont/cont.info", "contid=exit-status\nrt_policies='p'\n");
  // The file name has to match the rt_policies entry in cont.info.
  dir.write("rt/rtpol/p.json", R"({"name": "p", "block_executables": ["/usr/bin/nc.openbsd"]})");
  const std::string good = dir.write("good.json", R"({"name": "good", "block_files": ["/etc/shadow"]})");
  // The key lacks its final "s"; validate-runtime must answer 1 for it, but 2 for a file that does
  // not exist.
  const std::string typo = dir.write("typo.json", R"({"name": "typo", "block_executable": ["/bin/nc"]})");
  const std::string not_a_program = dir.write("not-a-program", "text, not executable\n");
  const std::string empty = dir.path() + "/empty";
  // Writing a file inside is what creates the directory, so show-load meets one that exists but
  // holds no policy.
  dir.write("empty/.keep", "");
  const std::string qelpolicy = kBin + "qelpolicy";
  const std::string qelsecret = kBin + "qelsecret";

  // Cases run in order and share rt: the mode --enforce case precedes the explain case that
  // expects a denial, because explain exits 0 for a rule that only warns.
  struct Case {
    const char* tool;
    const char* row;  // the status cell of the README row this case shows
    std::vector<std::string> argv;
    // Kept apart from row because a cell may be words: "128+N" is shown by SIGUSR1, signal 10,
    // giving 138.
    int status;
  } kCases[] = {
      {"qelrun", "the command's", {kQelrun, "--quiet", "--no-library", "/bin/sh", "-c", "exit 7"}, 7},
      {"qelrun", "128+N", {kQelrun, "--quiet", "--no-library", "/bin/sh", "-c", "kill -USR1 $$"}, 128 + 10},
      {"qelrun", "125", {kQelrun, "--frobnicate", "/bin/true"}, 125},
      // No policy loads: a warning, which --strict makes an error.
      {"qelrun", "125", {kQelrun, "--strict", "/bin/true"}, 125},
      {"qelrun", "125", {kQelrun, "--quiet", "--no-library", "--chdir", "/nonexistent/dir", "/bin/true"}, 125},
      {"qelrun", "125", {kQelrun, "--quiet", "--no-library", "--events", "/nonexistent/dir/ev", "/bin/true"}, 125},
      {"qelrun", "125", {kQelrun, "--quiet", "--no-library", "--setup", "exit 1", "/bin/true"}, 125},
      {"qelrun", "126", {kQelrun, "--quiet", "--no-library", not_a_program}, 126},
      {"qelrun", "127", {kQelrun, "--quiet", "--no-library", "/nonexistent/program"}, 127},
      {"qelpolicy", "0", {qelpolicy, "mode", rt, "--enforce"}, 0},
      {"qelpolicy", "0", {qelpolicy, "validate-runtime", good}, 0},
      {"qelpolicy", "0", {qelpolicy, "explain", rt, "exec", "/bin/true"}, 0},
      {"qelpolicy", "1", {qelpolicy, "explain", rt, "exec", "/usr/bin/nc.openbsd"}, 1},
      {"qelpolicy", "1", {qelpolicy, "validate-runtime", typo}, 1},
      {"qelpolicy", "1", {qelpolicy, "show-load", empty}, 1},
      {"qelpolicy", "2", {qelpolicy, "validate-runtime", "/nonexistent/p.json"}, 2},
      {"qelpolicy", "2", {qelpolicy, "show-load", "/nonexistent/dir"}, 2},
      {"qelpolicy", "2", {qelpolicy, "frobnicate"}, 2},
      {"qelagent", "2", {kQelagent, "stray"}, 2},
      {"qelsecret", "0", {qelsecret, "write-dir", dir.path() + "/secrets", "A=b"}, 0},
      {"qelsecret", "1", {qelsecret, "write-dir", "/nonexistent/dir", "A=b"}, 1},
      {"qelsecret", "1", {qelsecret, "--settings", "/nonexistent/settings", "--default-key", "decrypt", "enc:AAAA"}, 1},
      {"qelsecret", "2", {qelsecret, "frobnicate"}, 2},
  };
  // A set, so the five qelrun cases for "125" count as one row.
  std::set<std::pair<std::string, std::string>> shown;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.row + ": " + c.argv.back());
    RunResult r = run_command(c.argv);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Recorded even when the status check failed, so a wrong status is not reported again as an
    // undriven row.
    shown.emplace(c.tool, c.row);
  }

  // The agent: a usage error above; here it serves and stops, and a second
  // one cannot listen where the first does.
  {
    AgentProcess first, second;
    ASSERT_TRUE(first.start(dir.path() + "/agent.sock", dir.path() + "/agent.log", dir.path() + "/agent.out"));
    // Must run while the first agent still holds the socket; only the log and output files differ.
    EXPECT_FALSE(second.start(dir.path() + "/agent.sock", dir.path() + "/second.log", dir.path() + "/second.out"));
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(first.stop(), 0);
    // Entered by hand, so these strings must follow the statuses expected just above.
    shown.emplace("qelagent", "1");
    shown.emplace("qelagent", "0");
  }

  std::set<std::pair<std::string, std::string>> rows = readme_rows();
  // With no rows the first loop below would pass without checking anything.
  ASSERT_FALSE(rows.empty()) << "README.md has no exit status table between its markers";
  for (const auto& [tool, status] : rows)
    EXPECT_EQ(shown.count({tool, status}), 1u) << "README row not shown here: " << tool << " " << status;
  for (const auto& [tool, status] : shown)
    EXPECT_EQ(rows.count({tool, status}), 1u) << "status shown here but not in the README: " << tool << " " << status;
}

}  // namespace
}  // namespace qeltest
