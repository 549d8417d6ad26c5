// Renaming or removing a directory that holds a protected path would take
// the blocked file or the read-only directory to a name no rule covers:
// such renames and removals are refused; other directories move freely.
#include <gtest/gtest.h>

#include <string>

#include "e2e/file_support.h"

namespace qeltest {
namespace {

TEST(ProtectedTrees, DirectoriesHoldingProtectedPathsStayPut) {
  FileWorkload w;
  const std::string d = w.dir();
  struct Case {
    const char* what;
    std::vector<std::string> command;
    const char* out;
  } kCases[] = {
      // The workload directory holds the blocked file and the read-only one.
      {"python rename", {kPython, "-c", "import os,sys\ntry:\n os.rename(sys.argv[1], sys.argv[1] + '.moved')\n print('moved')\nexcept OSError as e:\n print('errno', e.errno)", d}, "errno 1\n"},
      {"mv", {"/bin/sh", "-c", "mv \"$1\" \"$1.moved\" 2>/dev/null; echo status=$?", "sh", d}, "status=1\n"},
      // A directory below it that holds nothing protected moves as before.
      {"unprotected directory", {"/bin/sh", "-c", "mkdir \"$1/free\" && mv \"$1/free\" \"$1/free2\" && echo moved", "sh", d}, "moved\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    w.reset();
    QelrunResult r = w.run(c.command);
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(read_file(w.blocked()), "secret\n");
    EXPECT_EQ(read_file(w.path("ro/f")), "ro\n");
  }
  // The refusal is reported, naming the protected path that would move.
  w.reset();
  QelrunResult r = w.run({"/bin/sh", "-c", "mv \"$1\" \"$1.moved\"", "sh", d});
  EXPECT_FALSE(events_with(r, {member_containing("action", "rename"), member_containing("resource", d + "/")}).empty())
      << (r.events.empty() ? "" : r.events[0]);
}

}  // namespace
}  // namespace qeltest
