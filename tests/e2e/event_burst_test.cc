// Bursts of events from many processes at once: while the agent is up,
// every event reaches it (a full listen queue is waited out, and the agent
// takes connections as fast as they come).
#include <gtest/gtest.h>

#include "e2e/exec_support.h"
#include "e2e/file_support.h"

namespace qeltest {
namespace {

constexpr const char* kBurst = QEL_BUILD_DIR "/bin/qeltest_event_burst";

TEST(EventBursts, EveryEventOfManyProcessesArrives) {
  FileWorkload w;
  struct Case {
    int procs;
    int events;
  } kCases[] = {{64, 200}, {256, 200}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.procs) + " processes");
    // An instrumented agent takes each event several times slower: the
    // largest burst outlasts the channel's wait there, as it would with any
    // agent that slow, so it is left to the ordinary build.
    if (c.procs > 64 && !loaded_sanitizer_runtimes().empty()) continue;
    QelrunResult r = w.run({kBurst, std::to_string(c.procs), std::to_string(c.events), w.blocked()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "refused opens: " + std::to_string(c.procs * c.events) + "\n");
    EXPECT_EQ(lines_with(alerts(r.events), {member_containing("resource", "blocked.txt")}).size(), static_cast<size_t>(c.procs * c.events));
  }
}

}  // namespace
}  // namespace qeltest
