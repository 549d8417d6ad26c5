// Calls with nothing to judge are forwarded at once; each state that makes
// the library judge or log them again must send them back down the full road
// from the next call on: a diagnostic log kept from start-up, and a policy
// with blocked files appearing at a reload of a process that began with none.
#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/runner.h"

namespace qeltest {
namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Lookups and a read open of argv[1], each one twice, after a mark on stderr.
const char* kLookups = R"PY(
import os, sys
target = sys.argv[1]
os.write(2, b"@@ lookups\n")
for _ in range(2):
    os.stat(target)
    os.lstat(target)
    os.close(os.open(target, os.O_RDONLY))
os.write(2, b"@@ end\n")
)PY";

TEST(PassThrough, ALogKeptFromStartUpLogsEveryLookupAndRead) {
  TempDir files;
  const std::string target = files.write("f.txt", "data\n");
  struct Case {
    const char* debug;  // QELLIB_DEBUG, or null for none
    size_t entries;     // entry lines of each interposer between the marks
  } kCases[] = {
      {"1", 2},      // a log: every call is logged on its way
      {nullptr, 0},  // no log: the same calls are forwarded without a line
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.debug != nullptr ? c.debug : "no log");
    QelrunOptions opts;
    if (c.debug != nullptr) opts.env = {std::string("QELLIB_DEBUG=") + c.debug};
    QelrunResult r = run_qelrun({kPython, "-c", kLookups, target}, opts);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 3000);
    size_t from = r.err.find("@@ lookups");
    size_t to = r.err.find("@@ end");
    ASSERT_NE(from, std::string::npos) << r.err.substr(0, 3000);
    ASSERT_NE(to, std::string::npos) << r.err.substr(0, 3000);
    const std::string part = r.err.substr(from, to - from);
    EXPECT_EQ(count(part, "<<< stat >>>") + count(part, "<<< stat64 >>>"), c.entries) << part;
    EXPECT_EQ(count(part, "<<< lstat >>>") + count(part, "<<< lstat64 >>>"), c.entries) << part;
    EXPECT_EQ(count(part, "<<< open >>>") + count(part, "<<< open64 >>>"), c.entries) << part;
  }
}

// Looks argv[2] up until a lookup is refused, once the set-up job was told
// (argv[1]/go) to change the container information.
const char* kLookupsUntilRefused = R"PY(
import os, sys, time
flags, target = sys.argv[1], sys.argv[2]
def look():
    try:
        os.stat(target)
        return "ok"
    except OSError as e:
        return "errno=%d" % e.errno
print("before", look(), look(), flush=True)
open(flags + "/go", "w").close()
end = time.monotonic() + 40
r = look()
while r == "ok" and time.monotonic() < end:
    time.sleep(0.01)
    r = look()
# The lookups after the reload pass are judged too, not only the one that
# ran it.
print("after", r, look(), look(), flush=True)
)PY";

TEST(PassThrough, APolicyWithBlockedFilesAppearingAtAReloadJudgesTheNextLookups) {
  TempDir files;
  const std::string target = files.write("f.txt", "data\n");
  TempDir policy;
  // No runtime policy at start: nothing is judged and lookups pass through.
  policy.write("cont/cont.info", "contname=c\n");
  policy.write("rtpol/rt.json", R"({"name": "rt", "enforce": true, "block_files": [")" + target + R"("]})");
  policy.write("mode/mode.dat", mode_record());
  policy.write("next.info", "contname=c\nrt_policies='rt'\n");
  TempDir flags;
  std::string job = replace_cont_info_when_asked(flags.path());
  QelrunOptions opts;
  opts.policy_dir = policy.path();
  opts.setup = {job};
  QelrunResult r = run_qelrun({kPython, "-c", kLookupsUntilRefused, flags.path(), target}, opts);
  ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  const std::string refused = "errno=" + std::to_string(EPERM);
  EXPECT_EQ(r.out, "before ok ok\nafter " + refused + " " + refused + " " + refused + "\n") << r.err.substr(0, 3000);
}

}  // namespace
}  // namespace qeltest
