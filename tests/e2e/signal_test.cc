// Interposed calls made from a signal handler that interrupted the library's
// own work on the same thread: they pass through instead of waiting for
// locks that thread already holds (run_command's time limit turns a hang into
// a failure).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/file_support.h"

namespace qeltest {
namespace {

TEST(Signals, HandlerCallsInsideTheLibrarysWorkDoNotHang) {
  FileWorkload w;
  // The decisions a handler's calls get outside the library's own work may
  // allocate, which the thread sanitizer reports from a handler; that is
  // known and not what this test is about.
  std::vector<std::string> env;
  for (const auto& rt : loaded_sanitizer_runtimes())
    if (rt.find("libtsan") != std::string::npos) env.push_back("TSAN_OPTIONS=report_signal_unsafe=0");
  QelrunResult r =
      w.run({QEL_BUILD_DIR "/bin/qeltest_signal_reentry", w.free_file(), "20000", w.blocked()}, env);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  // Afterwards the program's calls are judged again.
  EXPECT_EQ(r.out, "handler runs: some\nblocked open: Operation not permitted\n");
}

}  // namespace
}  // namespace qeltest
