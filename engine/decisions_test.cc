// The pure judgements of the exec, drift and identity checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal.h"

namespace qel {
namespace {

// A policy record with rules built from texts, owning what it points to.
class TestPolicy {
 public:
  struct Rule {
    uint8_t mode;
    char kind;
    const char* path;
    const char* epath;  // null: same as path
    const char* digest;
  };

  explicit TestPolicy(std::vector<Rule> rules, uint8_t mode = QELLIB_MODE_ENFORCE) : rules_(rules) {
    policy_.enabled = 1;
    policy_.mode = mode;
    for (const Rule& r : rules_) {
      qellib_rule out{};
      out.kind = r.kind;
      out.mode = r.mode;
      out.path = const_cast<char*>(r.path);
      out.epath = const_cast<char*>(r.epath != nullptr ? r.epath : r.path);
      out.digest = const_cast<char*>(r.digest);
      built_.push_back(out);
      if (r.mode == QELLIB_RULE_ALLOW_EXEC) ++policy_.n_allow_executables;
      if (r.mode == QELLIB_RULE_ALLOW_ROOT_EXEC) ++policy_.n_allow_root_executables;
      if (r.mode == QELLIB_RULE_BLOCK_EXEC) ++policy_.n_block_executables;
    }
    policy_.rules = built_.data();
    policy_.nrules = static_cast<uint32_t>(built_.size());
  }
  qellib_policy* get() { return &policy_; }

 private:
  std::vector<Rule> rules_;
  std::vector<qellib_rule> built_;
  qellib_policy policy_{};
};

constexpr uint8_t X = QELLIB_RULE_ALLOW_EXEC;
constexpr uint8_t Y = QELLIB_RULE_ALLOW_ROOT_EXEC;
constexpr uint8_t Z = QELLIB_RULE_BLOCK_EXEC;

TEST(ExecRuleMatch, AbsoluteBareAndPatternRules) {
  struct Case {
    const char* name;
    char kind;
    const char* rule;
    const char* epath;
    bool match;
  } kCases[] = {
      // An absolute rule compares the whole resolved path.
      {"absolute equal", 'f', "/usr/bin/nc", "/usr/bin/nc", true},
      {"absolute other dir", 'f', "/usr/bin/nc", "/tmp/nc", false},
      // A name built with ".." is resolved before it gets here: the resolved
      // /tmp/x is not under /usr/bin.
      {"pattern vs resolved", '*', "/usr/bin/*", "/tmp/x", false},
      {"pattern match", '*', "/usr/bin/*", "/usr/bin/id", true},
      // A bare name matches that name in any directory.
      {"bare name", 'f', "nc", "/opt/tools/nc", true},
      {"bare name other", 'f', "nc", "/opt/tools/ncat", false},
      {"bare pattern", '*', "nc*", "/usr/bin/nc.openbsd", true},
      // A resolved path without '/' matches no bare-name rule.
      {"epath without slash", 'f', "nc", "nc", false},
      // Directory rules never name an executable.
      {"directory rule", 'd', "/usr/bin/", "/usr/bin/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qellib_rule r{};
    r.kind = c.kind;
    r.path = const_cast<char*>(c.rule);
    r.epath = const_cast<char*>(c.rule);
    EXPECT_EQ(rule_matches_exec(r, c.epath), c.match);
  }
}

TEST(AllowExec, Verdicts) {
  const char* kDigest = "ab12";
  struct Case {
    const char* name;
    std::vector<TestPolicy::Rule> rules;
    uint8_t mode;
    ExecFacts facts;
    int want;
    bool mismatch;
  } kCases[] = {
      // Listed by path: allowed.
      {"listed", {{X, 'f', "/usr/bin/id", nullptr, nullptr}}, 1,
       {"/usr/bin/id", "id", nullptr, false, 1000}, 1, false},
      // Not listed: denied in enforce mode...
      {"unlisted enforce", {{X, 'f', "/usr/bin/id", nullptr, nullptr}}, 1,
       {"/usr/bin/nc", "nc", nullptr, false, 1000}, 2, false},
      // ...and a warning in audit-only mode.
      {"unlisted audit", {{X, 'f', "/usr/bin/id", nullptr, nullptr}}, 0,
       {"/usr/bin/nc", "nc", nullptr, false, 1000}, 3, false},
      // A digest rule allows only the file with exactly that digest.
      {"digest equal", {{X, 'f', "/usr/bin/id", nullptr, kDigest}}, 1,
       {"/usr/bin/id", "id", "ab12", false, 1000}, 1, false},
      {"digest differs", {{X, 'f', "/usr/bin/id", nullptr, kDigest}}, 1,
       {"/usr/bin/id", "id", "cd34", false, 1000}, 2, true},
      // Digest comparison is case-sensitive.
      {"digest case", {{X, 'f', "/usr/bin/id", nullptr, kDigest}}, 1,
       {"/usr/bin/id", "id", "AB12", false, 1000}, 2, true},
      // No digest known: the digest rule does not match, no mismatch logged.
      {"digest unknown", {{X, 'f', "/usr/bin/id", nullptr, kDigest}}, 1,
       {"/usr/bin/id", "id", nullptr, false, 1000}, 2, false},
      // A later plain rule for the same file still allows after a mismatch.
      {"mismatch then plain",
       {{X, 'f', "/usr/bin/id", nullptr, kDigest}, {X, 'f', "id", nullptr, nullptr}}, 1,
       {"/usr/bin/id", "id", "cd34", false, 1000}, 1, true},
      // Multicall: the invoked name decides, the resolved busybox path does not.
      {"multicall invoked", {{X, 'f', "ls", nullptr, nullptr}}, 1,
       {"/usr/bin/busybox", "/bin/ls", nullptr, true, 1000}, 1, false},
      {"multicall resolved only", {{X, 'f', "/usr/bin/busybox", nullptr, nullptr}}, 1,
       {"/usr/bin/busybox", "/bin/ls", nullptr, true, 1000}, 2, false},
      // Other rule classes are not the allow list.
      {"block rule ignored", {{Z, 'f', "/usr/bin/id", nullptr, nullptr},
                              {X, 'f', "/bin/true", nullptr, nullptr}}, 1,
       {"/usr/bin/id", "id", nullptr, false, 1000}, 2, false},
  };
  for (Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestPolicy p(c.rules, c.mode);
    bool mismatch = false;
    EXPECT_EQ(allow_exec_verdict(p.get(), c.facts, &mismatch), c.want);
    EXPECT_EQ(mismatch, c.mismatch);
  }
}

TEST(AllowExec, RootWithSeparateExecutablesIsLeftToTheRootList) {
  TestPolicy p({{X, 'f', "/usr/bin/id", nullptr, nullptr}, {Y, 'f', "/usr/bin/id", nullptr, nullptr}});
  p.get()->separate_executables = 1;
  ExecFacts root{"/usr/bin/nc", "nc", nullptr, false, 0};
  ExecFacts user{"/usr/bin/nc", "nc", nullptr, false, 1000};
  EXPECT_EQ(allow_exec_verdict(p.get(), root), 1) << "the 'x' list does not judge root";
  EXPECT_EQ(allow_exec_verdict(p.get(), user), 2);
  EXPECT_EQ(allow_root_exec_verdict(p.get(), root), 2) << "nc is not a root executable";
  EXPECT_EQ(allow_root_exec_verdict(p.get(), user), 1) << "the 'y' list judges only root";
  ExecFacts root_id{"/usr/bin/id", "id", nullptr, false, 0};
  EXPECT_EQ(allow_root_exec_verdict(p.get(), root_id), 1);
  // Without separate_executables the root list does not apply at all.
  p.get()->separate_executables = 0;
  EXPECT_EQ(allow_root_exec_verdict(p.get(), root), 1);
}

TEST(BlockExec, Verdicts) {
  struct Case {
    const char* name;
    std::vector<TestPolicy::Rule> rules;
    uint8_t mode;
    ExecFacts facts;
    int want;
  } kCases[] = {
      // Resolved path in the list: blocked; a warning in audit-only mode.
      {"listed", {{Z, 'f', "/usr/bin/nc", "/usr/bin/nc.openbsd", nullptr}}, 1,
       {"/usr/bin/nc.openbsd", "nc", nullptr, false, 0}, 2},
      {"listed audit", {{Z, 'f', "/usr/bin/nc", "/usr/bin/nc.openbsd", nullptr}}, 0,
       {"/usr/bin/nc.openbsd", "nc", nullptr, false, 0}, 3},
      // A digest rule blocks that content only: a changed file, or one whose
      // digest is unknown, is not the file the rule names.
      {"digest equal", {{Z, 'f', "/usr/bin/id", nullptr, "ffff"}}, 1,
       {"/usr/bin/id", "id", "ffff", false, 0}, 2},
      {"digest differs", {{Z, 'f', "/usr/bin/id", nullptr, "ffff"}}, 1,
       {"/usr/bin/id", "id", "0000", false, 0}, 1},
      {"digest unknown", {{Z, 'f', "/usr/bin/id", nullptr, "ffff"}}, 1,
       {"/usr/bin/id", "id", nullptr, false, 0}, 1},
      {"not listed", {{Z, 'f', "/usr/bin/nc", nullptr, nullptr}}, 1,
       {"/usr/bin/id", "id", nullptr, false, 0}, 1},
      // Multicall: a bare-name rule matches an invoked name without directory
      // through the name built under /bin.
      {"multicall bare", {{Z, 'f', "nc", nullptr, nullptr}}, 1,
       {"/usr/bin/busybox", "nc", nullptr, true, 0}, 2},
      // Multicall: an absolute rule against the invoked path or the built one.
      {"multicall absolute built", {{Z, 'f', "/bin/nc", "/usr/bin/busybox", nullptr}}, 1,
       {"/usr/bin/busybox", "nc", nullptr, true, 0}, 2},
      {"multicall absolute pattern", {{Z, '*', "/tmp/*", "/tmp/*", nullptr}}, 1,
       {"/usr/bin/busybox", "/tmp/x/nc", nullptr, true, 0}, 2},
      // Multicall: the busybox path itself is not what runs.
      {"multicall other applet", {{Z, 'f', "nc", nullptr, nullptr}}, 1,
       {"/usr/bin/busybox", "/bin/ls", nullptr, true, 0}, 1},
      // Multicall: a rule naming the binary itself blocks every name it is
      // run by, whichever form the rule and the call use.
      {"multicall resolved rule, linked call", {{Z, 'f', "/usr/bin/busybox", nullptr, nullptr}}, 1,
       {"/usr/bin/busybox", "/bin/busybox", nullptr, true, 0}, 2},
      {"multicall linked rule, bare call", {{Z, 'f', "/bin/busybox", "/usr/bin/busybox", nullptr}},
       1, {"/usr/bin/busybox", "busybox", nullptr, true, 0}, 2},
      {"multicall bare rule, resolved call", {{Z, 'f', "busybox", nullptr, nullptr}}, 1,
       {"/usr/bin/busybox", "/usr/bin/busybox", nullptr, true, 0}, 2},
      {"multicall binary rule, applet call", {{Z, 'f', "/bin/busybox", "/usr/bin/busybox", nullptr}},
       0, {"/usr/bin/busybox", "/bin/ls", nullptr, true, 0}, 3},
      // ... but a rule for one applet's link (which resolves to the binary
      // too) still blocks that applet only.
      {"multicall applet link rule", {{Z, 'f', "/bin/ls", "/usr/bin/busybox", nullptr}}, 1,
       {"/usr/bin/busybox", "/bin/sh", nullptr, true, 0}, 1},
  };
  for (Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestPolicy p(c.rules, c.mode);
    EXPECT_EQ(block_exec_verdict(p.get(), c.facts), c.want);
  }
  TestPolicy disabled({{Z, 'f', "/usr/bin/nc", nullptr, nullptr}});
  disabled.get()->enabled = 0;
  EXPECT_EQ(block_exec_verdict(disabled.get(), {"/usr/bin/nc", "nc", nullptr, false, 0}), 1);
}

TEST(FilelessExec, MemoryBackedPaths) {
  struct Case {
    const char* name;
    const char* epath;
    const char* path;
    bool fileless;
  } kCases[] = {
      // The link text of a descriptor that names a memory file.
      {"memfd link text", "/memfd:payload (deleted)", "/proc/self/fd/3", true},
      {"shared memory", "/dev/shm/x", "/dev/shm/x", true},
      // The invoked name counts when the resolved one says nothing.
      {"resolved unknown", nullptr, "/dev/shm/x", true},
      {"ordinary", "/usr/bin/id", "id", false},
      // A name merely containing memfd is not one.
      {"lookalike", "/tmp/memfd:x", "/tmp/memfd:x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_fileless_exec(c.epath, c.path), c.fileless);
  }
  qellib_policy p{};
  p.enabled = 1;
  p.mode = 1;
  EXPECT_EQ(fileless_exec_verdict(&p, "/memfd:x", "x"), 1) << "switch off";
  p.block_fileless_exec = 1;
  EXPECT_EQ(fileless_exec_verdict(&p, "/memfd:x", "x"), 2);
  p.mode = 0;
  EXPECT_EQ(fileless_exec_verdict(&p, "/memfd:x", "x"), 3);
}

TEST(Lockdown, WhiteListAndTargetMounts) {
  char e1[] = "/usr/local/bin/*";
  char e2[] = "app";
  char* items[] = {e1, nullptr, e2};
  qellib_policy p{};
  p.exec_lockdown_white_list = {3, items};
  struct Case {
    const char* path;
    bool listed;
  } kCases[] = {
      {"/usr/local/bin/tool", true},  // absolute pattern, whole path
      {"/srv/app", true},             // bare entry, last component
      {"/srv/app2", false},
      {"/usr/bin/tool", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lockdown_white_listed(&p, c.path), c.listed);
  }
  std::string_view dir;
  EXPECT_TRUE(inside_target_mount("/mnt/a,/data", "/data/run", &dir));
  EXPECT_EQ(dir, "/data");
  // The plain prefix rule: a sibling whose name begins the same way counts.
  EXPECT_TRUE(inside_target_mount("/data", "/database/run", nullptr));
  EXPECT_FALSE(inside_target_mount("/mnt/a,,/data", "/usr/bin/id", nullptr));
  EXPECT_FALSE(inside_target_mount("", "/usr/bin/id", nullptr));
}

TEST(Lockdown, CreationTimeAndChangeTime) {
  struct Parse {
    const char* text;
    int64_t sec, usec;
  } kParses[] = {
      {"1700000000.123456", 1700000000, 123456},
      {"1700000000.5", 1700000000, 5},           // ".5" reads as 5 microseconds
      {"1700000000.1234567", 1700000000, 123456},  // at most six fraction digits
      {"1700000000", 1700000000, 0},
      {"junk", 0, 0},
  };
  for (const Parse& c : kParses) {
    SCOPED_TRACE(c.text);
    CreationTime t = parse_creation_time(c.text);
    EXPECT_EQ(t.sec, c.sec);
    EXPECT_EQ(t.usec, c.usec);
  }
  const CreationTime created{1000, 250000};
  struct Change {
    const char* name;
    int64_t sec, nsec;
    bool after;
  } kChanges[] = {
      {"a second earlier", 999, 999999999, false},
      {"a second later", 1001, 0, true},
      {"same second, later fraction", 1000, 250000001, true},
      {"same second, equal fraction", 1000, 250000000, false},
  };
  for (const Change& c : kChanges) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changed_after_creation(c.sec, c.nsec, created), c.after);
  }
  // Same second without microseconds: fails open.
  EXPECT_FALSE(changed_after_creation(1000, 999999999, CreationTime{1000, 0}));
}

TEST(AllowedUsers, WholeIdsOnly) {
  struct Case {
    const char* name;
    const char* list;
    uint32_t uid;
    bool listed;
  } kCases[] = {
      {"listed", " 0 1000 ", 1000, true},
      {"prefix of a longer id", " 10001 ", 1000, false},
      // A six-digit id is matched whole, not as a cut prefix.
      {"six digits", " 123456 ", 123456, true},
      {"six digits, longer listed", " 1234567 ", 123456, false},
      {"seven digits vs six", " 123456 ", 1234567, false},
      {"largest id", " 4294967295 ", 4294967295u, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uid_listed(c.list, c.uid), c.listed);
  }
  struct Verdict {
    const char* name;
    const char* list;
    bool enforce;
    uint32_t ruid, euid;
    int want;
  } kVerdicts[] = {
      {"covered", " 1000 ", true, 1000, 1000, 1},
      {"other user enforce", " 1000 ", true, 1001, 1001, 2},
      {"other user audit", " 1000 ", false, 1001, 1001, 3},
      // A set-user-id root program run by 1000 is not covered by " 1000 ".
      {"setuid root", " 1000 ", true, 1000, 0, 2},
      // The root id in the list admits everyone.
      {"root listed", " 0 1000 ", true, 4242, 4242, 1},
      {"empty list", "", true, 4242, 4242, 1},
  };
  for (const Verdict& c : kVerdicts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allow_uid_verdict(c.list, c.enforce, c.ruid, c.euid), c.want);
  }
}

TEST(ProcessLimit, PidNamesAndUsableLimits) {
  EXPECT_TRUE(is_pid_name("1"));
  EXPECT_TRUE(is_pid_name("4242"));
  EXPECT_FALSE(is_pid_name("self"));
  EXPECT_FALSE(is_pid_name("12a"));
  EXPECT_FALSE(is_pid_name(""));
  qellib_policy p{};
  struct Case {
    uint32_t max;
    int32_t usable;
  } kCases[] = {{10, 10}, {0, 0}, {65534, 65534}, {65535, 0}, {0xFFFFFFFFu, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.max);
    p.max_processes = c.max;
    EXPECT_EQ(usable_process_limit(&p), c.usable);
  }
}

}  // namespace
}  // namespace qel
