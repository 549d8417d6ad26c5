// Clock changes are reported before they are made, through every clock
// call. The runs never change this machine's clock: the program runs with
// CAP_SYS_TIME gone from its bounding set, so each call fails, and it checks
// that itself before calling anything.
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

constexpr const char* kClockSet = QEL_BUILD_DIR "/bin/qeltest_clock_set";

std::string rfc3339(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000000Z", &tm);
  return buf;
}

TEST(ClockChanges, EveryClockCallIsReportedAndStillFailsWithoutThePrivilege) {
  struct Case {
    const char* name;
    const char* policy;
    size_t reports;
  } kCases[] = {
      // One report for each call that sets a time; a zone alone is none.
      {"clock changes audited", R"({"name":"rt","audit_systemtime_change":true})", 3},
      {"not asked for", R"({"name":"rt"})", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecRuntime rt(c.policy);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r =
        run_qelrun({"/usr/bin/setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time", "--", kClockSet}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    ASSERT_EQ(lines[0].rfind("time ", 0), 0u) << r.out;
    time_t asked = static_cast<time_t>(strtoll(lines[0].c_str() + 5, nullptr, 10));
    // The calls themselves behave as without the library.
    EXPECT_EQ(lines[1], "settimeofday EPERM");
    EXPECT_EQ(lines[2], "clock_settime EPERM");
    EXPECT_EQ(lines[3], "stime EPERM") << "the old versioned stime";
    EXPECT_EQ(lines[4], "zone only EPERM");
    std::vector<std::string> reports;
    for (const auto& e : alerts(r.events))
      if (contains(e, member("action", "change system settings"))) reports.push_back(e);
    ASSERT_EQ(reports.size(), c.reports) << r.out;
    for (const auto& e : reports) {
      SCOPED_TRACE(e);
      EXPECT_TRUE(contains(e, "container:The system time has changed from "));
      EXPECT_TRUE(contains(e, " to " + rfc3339(asked)));
      EXPECT_TRUE(contains(e, member("reason", 87)));
      EXPECT_TRUE(contains(e, member("control", 68)));
      EXPECT_TRUE(contains(e, member("allow", 3)));
      EXPECT_TRUE(contains(e, member("rule", "rt")));
    }
  }
}

}  // namespace
}  // namespace qeltest
