// Many threads opening, stating and changing files while the policies reload
// and the process forks: every call gets its verdict, and nothing hangs
// (run_command's time limit turns a deadlock into a failure).
#include <gtest/gtest.h>

#include <string>

#include "e2e/file_support.h"

namespace qeltest {
namespace {

TEST(FileStress, ThreadsReloadsAndForksKeepEveryVerdict) {
  FileWorkload w;
  QelrunResult r = w.run({QEL_BUILD_DIR "/bin/qeltest_file_stress", w.dir(), w.blocked(), w.free_file(),
                          w.path("ro/f"), "600"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 4000);
  EXPECT_EQ(r.out, "wrong=0\n");
  EXPECT_EQ(file_state(w.blocked()), "mode=644 links=1 size=7|secret\n");
}

}  // namespace
}  // namespace qeltest
