// The container id from cgroup lines, the boxwarden id file, the namespace
// and scheduler texts of the same-namespace test, runtime protection and the
// creation-time parts.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "context/internal.h"
#include "core/context.h"
#include "core/internal.h"
#include "policy/test_helpers.h"
#include "qellib/context.h"
#include "support/test_util.h"

namespace {

// Exactly 64 characters. With the '/' before it the last path component has 65, just over
// kMaxIdLength, which selects the branch for long components.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The length of the last path component chooses the rule. The docker scope line has a component of
// 79 characters, so the id starts after its last dash and is cut to 64, which also drops ".scope".
// The garden line with abc-123 is short, so its dash is kept. An empty garden component leaves
// just the newline, and once that is removed there is no id.
TEST(CgroupLine, ContainerIdByShape) {
  struct Case {
    const char* what;
    std::string line;
    const char* want;  // null: no id
  } kCases[] = {
      {"root cgroup", "0::/\n", nullptr},
      {"systemd docker scope", "0::/system.slice/docker-" + kHex64 + ".scope\n", kHex64.c_str()},
      {"plain docker id", "12:pids:/docker/" + kHex64 + "\n", kHex64.c_str()},
      {"containerd", "0::/kubepods/burstable/pod1/cri-containerd:" + kHex64 + "\n", kHex64.c_str()},
      {"garden keeps dashes of a short id", "4:memory:/garden/abc-123\n", "abc-123"},
      {"garden short", "4:memory:/garden/abc\n", "abc"},
      {"ecs", "3:cpu:/ecs/task/xyz\n", "xyz"},
      {"short component elsewhere", "1:name=systemd:/user.slice/user-1000.slice\n", nullptr},
      {"empty garden component", "4:memory:/garden/\n", nullptr},
      {"no newline", "0::/docker/" + kHex64, kHex64.c_str()},
      {"no slash at all", "garbage", nullptr},
      {"long id cut to 64", "0::/" + kHex64 + "ffff\n", kHex64.c_str()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    char id[256];
    bool found = qel::container_id_from_cgroup_line(c.line, id, sizeof id);
    EXPECT_EQ(found, c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_STREQ(id, c.want);
    }
  }
  char tiny[8];
  // An id that does not fit is refused, not shortened, since a cut id would name something else.
  // Eight bytes hold at most seven characters and the terminator.
  EXPECT_FALSE(qel::container_id_from_cgroup_line("0::/docker/" + kHex64, tiny, sizeof tiny));
}

// Reads the real cgroup file of the test process, so only the shape of the answer can be checked.
// Failure to open the file, or no line with an id, gives an empty text. The caller frees the
// result.
TEST(CgroupLine, OwnProcessGivesATextAlways) {
  char* id = qellib_container();
  ASSERT_NE(id, nullptr);  // empty when this runs outside a container
  EXPECT_LE(strlen(id), 256u);
  free(id);
}

TEST(PidNamespace, NumberBetweenBrackets) {
  struct Case {
    const char* link;
    const char* want;
  } kCases[] = {
      {"pid:[4026531836]", "4026531836"},
      {"pid:[]", ""},
      {"pid:[123", ""},  // no closing bracket
      {"pid:", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(std::string(qel::pid_ns_number(c.link)), c.want);
  }
}

// Result 0 means same namespace, 1 means not. The number after the parenthesis must be exactly 1.
// In boxwarden mode the name counts as well: boxwarden as process 1 gives 1, while systemd gives
// 0.
TEST(SchedText, InitialProcessOfTheHost) {
  struct Case {
    const char* text;
    bool boxwarden;
    int want;
  } kCases[] = {
      {"systemd (1, #threads: 1)\n---", false, 0},   // pid 1 of the host: same namespace
      {"bash (4242, #threads: 1)\n---", false, 1},   // a container's init
      {"bash (12, #threads: 1)", false, 1},          // "1" followed by more digits
      {"no parenthesis", false, 1},
      {"x (1", false, 1},                            // cut short
      {"boxwarden (1, #threads: 1)", true, 1},       // boxwarden: its own init
      {"systemd (1, #threads: 1)", true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qel::same_ns_from_sched_text(c.text, c.boxwarden), c.want);
  }
}

class SameNsTest : public qeltest::PolicyStateTest {
 protected:
  // Frees only the agent namespace; tests that set other texts of the context free those
  // themselves.
  void TearDown() override {
    qel::free_text(qel::g_ctx.agent_pid_ns);
    qeltest::PolicyStateTest::TearDown();
  }
};

TEST_F(SameNsTest, AgentNamespaceComparedWithOurs) {
  char link[256] = {};
  // readlink adds no terminator. The zeroed buffer and the byte held back provide it.
  ASSERT_GT(readlink("/proc/self/ns/pid", link, sizeof link - 1), 0);
  std::string own(qel::pid_ns_number(link));
  ASSERT_FALSE(own.empty());
  // The right number with one more digit, so a comparison of just the leading part would wrongly
  // match. It is a named variable because the table keeps a pointer into it.
  const std::string longer = own + "0";
  struct Case {
    const char* what;
    const char* agent;  // null: not known
    int want;
  } kCases[] = {
      {"same number", own.c_str(), 0},
      {"other number", "1", 1},
      {"number with a suffix", longer.c_str(), 1},
      {"unknown agent namespace", nullptr, 1},
      {"empty agent namespace", "", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    qel::set_text(qel::g_ctx.agent_pid_ns, c.agent);
    EXPECT_EQ(qellib_check_same_ns_agent(), c.want);
  }
}

// Either the mode byte or one of the two flags turns protection on. The byte stays at 2, which
// does not count, while the flags are tried, and boxwarden is cleared before fnwarden is set, so
// each flag is shown to be enough alone.
TEST_F(SameNsTest, RuntimeProtectionFollowsTheModeByteOrTheMode) {
  EXPECT_EQ(qellib_runtime_protection_on(), 0);
  qel::pstate().policy_mode[qel::kModeRuntimeProtection] = 1;
  EXPECT_EQ(qellib_runtime_protection_on(), 1);
  qel::pstate().policy_mode[qel::kModeRuntimeProtection] = 2;  // only exactly 1 counts
  EXPECT_EQ(qellib_runtime_protection_on(), 0);
  qel::g_ctx.boxwarden = 1;
  EXPECT_EQ(qellib_runtime_protection_on(), 1);
  qel::g_ctx.boxwarden = 0;
  qel::g_ctx.fnwarden = 1;
  EXPECT_EQ(qellib_runtime_protection_on(), 1);
}

// Pid 7 stands for a process other than the initial one. Such a process writes the file only if it
// does not exist yet, while pid 1 skips that check and replaces the content.
TEST_F(SameNsTest, ContainerIdFileOnlyInBoxwardenAndOnceForOthers) {
  qeltest::TempDir dir;
  const std::string path = dir.path() + "/containerid";
  qel::set_text(qel::g_ctx.container_id, "cid-1");
  qel::save_container_id_at(dir.path().c_str(), 7);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);  // container mode writes nothing
  qel::g_ctx.boxwarden = 1;
  qel::save_container_id_at(dir.path().c_str(), 7);
  EXPECT_EQ(qeltest::read_file(path), "cid-1");
  qel::set_text(qel::g_ctx.container_id, "cid-2");
  qel::save_container_id_at(dir.path().c_str(), 7);  // exists: another process leaves it
  EXPECT_EQ(qeltest::read_file(path), "cid-1");
  qel::save_container_id_at(dir.path().c_str(), 1);  // the initial process always writes
  EXPECT_EQ(qeltest::read_file(path), "cid-2");
  // The fixture does not free this field, so the test does.
  qel::free_text(qel::g_ctx.container_id);
}

TEST_F(SameNsTest, CreationTimeParts) {
  struct Case {
    const char* text;
    long long sec, usec;
  } kCases[] = {
      {"1700000000.123456789", 1700000000, 123456},  // fraction cut to six digits
      {"1700000000", 1700000000, 0},                  // no fraction
      {"1700000000.5", 1700000000, 5},
      {"99999999999999999999.1", 999999999999999999, 1},  // only the first 19 digits... saturated
      {"abc", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    qel::set_text(qel::g_ctx.cont_create_time, c.text);
    EXPECT_EQ(qellib_get_cont_createtime_usec(), c.usec);
    // For this row the seconds are compared with LLONG_MAX, not with the sec column. After
    // eighteen nines the value is above (LLONG_MAX - 9) / 10, so adding the nineteenth would
    // overflow and the result saturates.
    if (std::string(c.text).rfind("9999", 0) == 0) {
      EXPECT_EQ(qellib_get_cont_createtime_sec(), LLONG_MAX);
    } else {
      EXPECT_EQ(qellib_get_cont_createtime_sec(), c.sec);
    }
  }
  qel::free_text(qel::g_ctx.cont_create_time);
}

}  // namespace
