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

// An agent held up by other work takes connections slowly for a while, with
// a queue of one: clients wait far longer than one connection limit for
// their turn. The agent keeps taking connections meanwhile, so it is busy,
// not stuck, and every event still arrives.
TEST(EventBursts, ABusyAgentIsWaitedForPastTheConnectionLimit) {
  FileWorkload w;
  QelrunOptions o;
  o.policy_dir = w.policy_dir();
  // Twelve connections 300 ms apart: 3.6 s in which eight processes share
  // two places, much longer than the 1 s a connection may otherwise wait.
  o.extra_args = {"--agent-arg=--backlog=1", "--agent-arg=--slow-start=300:12"};
  QelrunResult r = run_qelrun({kBurst, "8", "10", w.blocked()}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "refused opens: 80\n");
  EXPECT_EQ(lines_with(alerts(r.events), {member_containing("resource", "blocked.txt")}).size(), 80u);
}

// An agent that takes nothing (its first connection a minute away, its
// queue of one full after two) costs each process one connection limit; the
// later events of the process are dropped at once, and the refusals are the
// program's as ever.
TEST(EventBursts, AStuckAgentCostsOneConnectionLimit) {
  FileWorkload w;
  QelrunOptions o;
  o.policy_dir = w.policy_dir();
  o.extra_args = {"--agent-arg=--backlog=1", "--agent-arg=--slow-start=60000:1"};
  // Four processes with 200 events each: a wait of the full limit for each
  // event would take 200 s; the run is given 30.
  o.timeout_ms = 30000;
  QelrunResult r = run_qelrun({kBurst, "4", "200", w.blocked()}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "refused opens: 800\n");
  // Only what the queue held is served, when the agent stops.
  EXPECT_LT(alerts(r.events).size(), 800u);
}

}  // namespace
}  // namespace qeltest
