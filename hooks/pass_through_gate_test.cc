// The forwarding decision of calls with nothing to judge, and the writers
// that keep the pass-through word in step with its inputs.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/gate.h"
#include "hooks/hook.h"
#include "qellib/core.h"
#include "qellib/policy.h"

namespace {

int fake_stat(const char*, struct stat*) { return 0; }
int fake_close(int) { return 0; }

using StatFn = decltype(&fake_stat);
using CloseFn = decltype(&fake_close);

// Saves the word, the check time, the judging depth, the marker and the two
// slots the cases use, and puts them back after each test.
class PassThroughGate : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_gate_ = qel::g_gate;
    saved_depth_ = qel::g_judging_depth;
    saved_marker_ = qel::g_ctx.initialised;
    saved_stat_ = qel::g_next[static_cast<size_t>(qel::Next::stat)];
    saved_close_ = qel::g_next[static_cast<size_t>(qel::Next::close)];
    qel::g_next[static_cast<size_t>(qel::Next::stat)] = reinterpret_cast<void*>(&fake_stat);
    qel::g_next[static_cast<size_t>(qel::Next::close)] = reinterpret_cast<void*>(&fake_close);
  }
  void TearDown() override {
    qel::g_gate = saved_gate_;
    qel::g_judging_depth = saved_depth_;
    qel::g_ctx.initialised = saved_marker_;
    qel::g_next[static_cast<size_t>(qel::Next::stat)] = saved_stat_;
    qel::g_next[static_cast<size_t>(qel::Next::close)] = saved_close_;
  }

 private:
  qel::Gate saved_gate_{};
  int saved_depth_ = 0;
  uint32_t saved_marker_ = 0;
  void* saved_stat_ = nullptr;
  void* saved_close_ = nullptr;
};

// A check time an hour ahead: no container-mode check is due. Zero: one is.
int64_t not_due() { return static_cast<int64_t>(time(nullptr)) + 3600; }

TEST_F(PassThroughGate, EachInputDecidesWhetherACallIsForwarded) {
  struct Case {
    const char* name;
    uint32_t word;
    bool judging;        // the thread is inside the library's own work
    bool check_due;      // a container-mode reload check is due
    bool fnwarden_judges;
    bool stat_forwards;  // pass_through for a lookup judged by CTL_BLOCK_FILES
    bool close_forwards;  // forward_unjudged for a close judged by CTL_BLOCK_REVERSE_SHELL
  } kCases[] = {
      {"nothing to judge", 0, false, false, false, true, true},
      {"not initialised", qel::kGateClosed, false, false, false, false, false},
      {"a diagnostic log", qel::kGateLog, false, false, false, false, false},
      {"the call's own control", CTL_BLOCK_FILES, false, false, false, false, true},
      {"the close's own control", CTL_BLOCK_REVERSE_SHELL, false, false, false, true, false},
      {"an unrelated control", CTL_BLOCK_EXEC, false, false, false, true, true},
      {"inside our own work", 0, true, false, false, false, false},
      // Boxwarden mode asks the full reload test on every call that runs one.
      {"boxwarden mode", qel::kGateBoxwarden, false, false, false, false, true},
      // Container mode: only a due check sends the call down its road.
      {"container check due", 0, false, true, false, false, true},
      // Function mode never reloads: a due time means nothing there...
      {"function mode, not judging", qel::kGateFnwarden, false, true, false, true, true},
      // ...unless function mode judges the call itself.
      {"function mode judging", qel::kGateFnwarden, false, false, true, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qel::g_gate.word = c.word;
    qel::g_gate.reload_check_time = c.check_due ? 0 : not_due();
    qel::g_judging_depth = c.judging ? 1 : 0;
    StatFn s = qel::pass_through<StatFn>(qel::Next::stat, CTL_BLOCK_FILES, c.fnwarden_judges);
    CloseFn f = qel::forward_unjudged<CloseFn>(qel::Next::close, CTL_BLOCK_REVERSE_SHELL);
    EXPECT_EQ(s, c.stat_forwards ? &fake_stat : nullptr);
    EXPECT_EQ(f, c.close_forwards ? &fake_close : nullptr);
  }
}

TEST_F(PassThroughGate, AnUnresolvedSlotIsNotForwarded) {
  qel::g_gate.word = 0;
  qel::g_gate.reload_check_time = not_due();
  qel::g_next[static_cast<size_t>(qel::Next::stat)] = nullptr;
  EXPECT_EQ(qel::pass_through<StatFn>(qel::Next::stat, CTL_BLOCK_FILES, false), nullptr);
}

TEST_F(PassThroughGate, TheWritersKeepTheWordInStep) {
  qel::g_gate.word = qel::kGateClosed;

  qel::marker_store(qel::kInitialisedMarker);
  EXPECT_EQ(qel::gate_word() & qel::kGateClosed, 0u) << "open once the marker is set";
  EXPECT_TRUE(qel::marker_is_set());

  qel::publish_controls(CTL_BLOCK_FILES | CTL_BLOCK_EXEC);
  EXPECT_EQ(qel::gate_word(), static_cast<uint32_t>(CTL_BLOCK_FILES | CTL_BLOCK_EXEC));
  EXPECT_EQ(qel::published_controls(), static_cast<uint32_t>(CTL_BLOCK_FILES | CTL_BLOCK_EXEC));
  // A flag with no room in the word makes every call judged.
  qel::publish_controls(qel::kGateBoxwarden);
  EXPECT_EQ(qel::gate_word(), qel::kGateControls);
  qel::publish_controls(0);
  EXPECT_EQ(qel::gate_word(), 0u);

  qel::publish_controls(CTL_BLOCK_FILES);
  qel::g_gate.word |= qel::kGateLog | qel::kGateFnwarden | qel::kGateBoxwarden;
  // A context reset closes the word and clears what the context held, and
  // leaves the policies' flags to the policy state.
  qel::Context saved = qel::g_ctx;
  qellib_context_reset();
  EXPECT_EQ(qel::gate_word(), qel::kGateClosed | CTL_BLOCK_FILES);
  qel::g_ctx = saved;

  qel::g_gate.word = 0;
  qel::marker_store(0);
  EXPECT_EQ(qel::gate_word(), qel::kGateClosed) << "closed with the marker";
  EXPECT_FALSE(qel::marker_is_set());
}

}  // namespace
