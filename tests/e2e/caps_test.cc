// Capabilities that enforcing policies drop leave every set of the program,
// stay gone in the programs it executes, cannot be raised again, and only
// drops that really happened are reported.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

constexpr const char* kCaps = QEL_BUILD_DIR "/bin/qeltest_caps";
constexpr const char* kCapsStatic = QEL_BUILD_DIR "/bin/qeltest_caps_static";
constexpr int kNetRaw = 13;
constexpr int kSysTime = 25;

// What one run of the probe printed.
struct Probe {
  uint64_t sets[5] = {};  // CapInh, CapPrm, CapEff, CapBnd, CapAmb
  std::string capset, ambient;
};

std::vector<Probe> probes(const std::string& out) {
  static const char* kNames[] = {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"};
  std::vector<Probe> list;
  for (const auto& line : split_lines(out)) {
    if (line.rfind("CapInh:", 0) == 0) list.emplace_back();
    if (list.empty()) continue;
    for (int i = 0; i < 5; ++i)
      if (line.rfind(kNames[i], 0) == 0) list.back().sets[i] = strtoull(line.c_str() + 7, nullptr, 16);
    if (line.rfind("capset: ", 0) == 0) list.back().capset = line.substr(8);
    if (line.rfind("ambient: ", 0) == 0) list.back().ambient = line.substr(9);
  }
  return list;
}

bool in_any_set(const Probe& p, int cap) {
  for (uint64_t s : p.sets)
    if (s & (1ull << cap)) return true;
  return false;
}

std::vector<std::string> drop_alerts(const QelrunResult& r) {
  std::vector<std::string> out;
  for (const auto& e : alerts(r.events))
    if (contains(e, member("action", "drop_capability"))) out.push_back(e);
  return out;
}

class Capabilities : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checks compare with a run that keeps both: this test process
    // must hold them to begin with.
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("CapBnd:");
    uint64_t bnd = at == std::string::npos ? 0 : strtoull(status.c_str() + at + 7, nullptr, 16);
    if (getuid() != 0 || (bnd & (1ull << kNetRaw)) == 0 || (bnd & (1ull << kSysTime)) == 0)
      GTEST_SKIP() << "needs root with CAP_NET_RAW and CAP_SYS_TIME in the bounding set";
  }
  QelrunResult run(const std::string& policy, const std::vector<std::string>& command) {
    ExecRuntime rt(policy);
    QelrunOptions o;
    o.policy_dir = rt.path();
    return run_qelrun(command, o);
  }
};

TEST_F(Capabilities, GoneFromEverySetOfTheProgramAndOfWhatItExecutes) {
  QelrunResult r = run(R"({"name":"rt","enforce":true,"drop_capabilities":["NET_RAW","SYS_TIME"]})",
                       {kCaps, "exec", kCapsStatic});
  ASSERT_EQ(r.status, 0) << r.err;
  // The program under the library, then the static child that reads the
  // kernel's view without any help of the library.
  std::vector<Probe> p = probes(r.out);
  ASSERT_EQ(p.size(), 2u) << r.out;
  for (size_t i = 0; i < p.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "program" : "executed child");
    EXPECT_FALSE(in_any_set(p[i], kNetRaw)) << r.out;
    EXPECT_FALSE(in_any_set(p[i], kSysTime)) << r.out;
    // Everything else the process had is still there.
    EXPECT_NE(p[i].sets[3] & (1ull << 0), 0u) << "CAP_CHOWN left the bounding set\n" << r.out;
    EXPECT_EQ(p[i].capset, "EPERM");
    EXPECT_EQ(p[i].ambient, "EPERM");
  }
  auto drops = drop_alerts(r);
  ASSERT_EQ(drops.size(), 2u) << "the child had nothing left to drop\n" << r.out;
  EXPECT_TRUE(contains(drops[0] + drops[1], "NET_RAW"));
  EXPECT_TRUE(contains(drops[0] + drops[1], "SYS_TIME"));
}

TEST_F(Capabilities, WithoutADropTheProbeCanRaiseThem) {
  // The same probe with a policy that drops nothing: what the test above
  // sees gone is really the library's doing.
  QelrunResult r = run(R"({"name":"rt","enforce":true})", {kCaps, "exec", kCapsStatic});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Probe> p = probes(r.out);
  ASSERT_EQ(p.size(), 2u) << r.out;
  for (const Probe& q : p) {
    EXPECT_NE(q.sets[3] & (1ull << kNetRaw), 0u) << r.out;
    EXPECT_NE(q.sets[1] & (1ull << kSysTime), 0u) << r.out;
    EXPECT_EQ(q.capset, "ok");
  }
  EXPECT_TRUE(drop_alerts(r).empty()) << r.out;
}

TEST_F(Capabilities, OnlyDropsThatHappenedAreReported) {
  struct Case {
    const char* name;
    const char* policy;
    std::vector<std::string> command;
    std::vector<std::string> reported;  // capability names in the events
    bool net_raw_gone;
  } kCases[] = {
      // Names must be upper case and without the prefix.
      {"unknown names", R"({"name":"rt","enforce":true,"drop_capabilities":["net_raw","CAP_NET_RAW","NOPE"]})",
       {kCaps}, {}, false},
      // A launcher took NET_RAW away already: only SYS_TIME is dropped now.
      {"already gone", R"({"name":"rt","enforce":true,"drop_capabilities":["NET_RAW","SYS_TIME"]})",
       {kCapsStatic, "-13", "exec", kCaps}, {"SYS_TIME"}, true},
      // An audit-only policy drops nothing.
      {"audit only", R"({"name":"rt","enforce":false,"drop_capabilities":["NET_RAW"]})", {kCaps}, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QelrunResult r = run(c.policy, c.command);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Probe> p = probes(r.out);
    ASSERT_FALSE(p.empty()) << r.out;
    EXPECT_EQ(in_any_set(p.back(), kNetRaw), !c.net_raw_gone) << r.out;
    auto drops = drop_alerts(r);
    ASSERT_EQ(drops.size(), c.reported.size()) << r.out << "\n" << tail(r.err);
    for (size_t i = 0; i < drops.size(); ++i) EXPECT_TRUE(contains(drops[i], c.reported[i])) << drops[i];
  }
}

}  // namespace
}  // namespace qeltest
