// The inline first answer of the reload test against the test itself: a
// call that skips the test on the inline "no" must never skip a pass the
// test would have asked for.
#include <string>

#include "policy/internal.h"
#include "policy/reload_due.h"
#include "policy/test_helpers.h"
#include "support/test_util.h"

namespace {

using qeltest::TempDir;

class ReloadDueTest : public qeltest::PolicyStateTest {
 protected:
  const char* root() const { return dir_.path().c_str(); }
  TempDir dir_;
};

// Each mode with the last check at 1000, asked from well before it to well
// after the interval, every second of the edge included. A watched file
// changes before every question, so the full test says "due" exactly when
// it looks at the files.
TEST_F(ReloadDueTest, InlineNoMeansTheTestAnswersNo) {
  struct Case {
    const char* what;
    uint32_t boxwarden, fnwarden;
  } kCases[] = {
      {"container mode", 0, 0},
      {"boxwarden mode", 1, 0},  // the inline answer always defers to the test
      {"function mode", 0, 1},   // never reloads
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reset();
    qel::g_ctx.boxwarden = c.boxwarden;
    qel::g_ctx.fnwarden = c.fnwarden;
    dir_.write("cont/cont.info", "contid=zero\n");
    qel::load_policies_at(root());
    int said_no = 0, said_maybe = 0;
    for (int64_t now = 985; now <= 1030; ++now) {
      SCOPED_TRACE(now);
      qel::g_gate.reload_check_time = 1000;
      // Both marker and container information change before each question,
      // in size too: two writes within one clock tick may share their times.
      dir_.write("cont/cont.info", "contid=" + std::string(static_cast<size_t>(now - 980), 'x') + "\n");
      dir_.write("boxwarden/.reload", std::to_string(now));
      bool maybe = qel::reload_test_may_ask_at(now);
      int due = qel::policies_reload_needed_at(root(), now, 0);  // tick 0: always looks
      if (!maybe) {
        ++said_no;
        EXPECT_EQ(due, 0);
      } else {
        ++said_maybe;
        // In container mode "maybe" is exact: the files are looked at, and
        // they changed.
        if (c.boxwarden == 0) {
          EXPECT_EQ(due, 1);
        }
      }
    }
    if (c.fnwarden != 0) {
      EXPECT_EQ(said_maybe, 0);
    } else if (c.boxwarden != 0) {
      EXPECT_EQ(said_no, 0);
    } else {
      // 985..1010 are within the interval of the check at 1000.
      EXPECT_EQ(said_no, 26);
      EXPECT_EQ(said_maybe, 20);
    }
  }
}

}  // namespace
