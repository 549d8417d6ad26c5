// Interposed calls made from a signal handler that interrupted the library's
// own work on the same thread: they pass through instead of waiting for
// locks that thread already holds (run_command's time limit turns a hang into
// a failure). Under the thread sanitizer the run also shows that the
// handler's allowed calls allocate nothing.
#include <gtest/gtest.h>

#include "e2e/file_support.h"

namespace qeltest {
namespace {

TEST(Signals, HandlerCallsInsideTheLibrarysWorkDoNotHang) {
  FileWorkload w;
  QelrunResult r =
      w.run({QEL_BUILD_DIR "/bin/qeltest_signal_reentry", w.free_file(), "20000", w.blocked()});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  // Afterwards the program's calls are judged again.
  EXPECT_EQ(r.out, "handler runs: some\nblocked open: Operation not permitted\n");
}

}  // namespace
}  // namespace qeltest
