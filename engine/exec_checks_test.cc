// The checks that walk the loaded policies: how the verdicts of several
// policies combine, which policy becomes active, and the policy lookups.
#include <gtest/gtest.h>

#include <vector>

#include "core/context.h"
#include "policy/internal.h"
#include "qellib/engine.h"

namespace qel {
namespace {

// Installs policies as the loaded list for the scope (no container id, so no
// event leaves the process), and restores an empty state afterwards.
class LoadedPolicies {
 public:
  explicit LoadedPolicies(std::vector<qellib_policy*> policies) : nodes_(policies.size()) {
    for (size_t i = 0; i < policies.size(); ++i) {
      nodes_[i].data = policies[i];
      nodes_[i].prv = i > 0 ? &nodes_[i - 1] : nullptr;
      nodes_[i].next = i + 1 < policies.size() ? &nodes_[i + 1] : nullptr;
    }
    PolicyState& st = pstate();
    st.policies.head = nodes_.empty() ? nullptr : &nodes_.front();
    st.policies.tail = nodes_.empty() ? nullptr : &nodes_.back();
    st.policies.count = static_cast<uint32_t>(nodes_.size());
    free(g_ctx.container_id);
    g_ctx.container_id = nullptr;
  }
  ~LoadedPolicies() {
    pstate().policies = {};
    pstate().active = {};
    pstate().image_profile = nullptr;
    pstate().controls_flag = 0;
    g_ctx.fnwarden = 0;
  }

 private:
  std::vector<LIST_node> nodes_;
};

// A policy with one rule.
struct OneRule {
  qellib_rule rule{};
  qellib_policy policy{};
  OneRule(const char* name, uint8_t rule_class, const char* path, uint8_t mode = 1) {
    rule.kind = 'f';
    rule.mode = rule_class;
    rule.path = const_cast<char*>(path);
    rule.epath = const_cast<char*>(path);
    policy.enabled = 1;
    policy.mode = mode;
    policy.enforce = -1;
    policy.rules = &rule;
    policy.nrules = 1;
    snprintf(policy.name, sizeof policy.name, "%s", name);
    snprintf(policy.type, sizeof policy.type, "runtime.policy");
    if (rule_class == QELLIB_RULE_ALLOW_EXEC) policy.n_allow_executables = 1;
    if (rule_class == QELLIB_RULE_BLOCK_EXEC) policy.n_block_executables = 1;
  }
  qellib_policy* get() { return &policy; }
};

TEST(CheckAllowExec, PoliciesCombine) {
  OneRule lists_id("lists-id", QELLIB_RULE_ALLOW_EXEC, "/usr/bin/id");
  OneRule lists_true("lists-true", QELLIB_RULE_ALLOW_EXEC, "/usr/bin/true");
  OneRule audit_only("audit", QELLIB_RULE_ALLOW_EXEC, "/usr/bin/true", 0);
  OneRule block_only("block", QELLIB_RULE_BLOCK_EXEC, "/usr/bin/id");
  struct Case {
    const char* name;
    std::vector<qellib_policy*> policies;
    int want;
    const qellib_policy* active;  // the policy named by the report, or null
  } kCases[] = {
      // No policy has an allow list: allowed, nothing reported.
      {"no allow list", {block_only.get()}, 1, nullptr},
      // The first policy does not list the program, the second does: allowed,
      // and the first policy's refusal was reported.
      {"second allows", {lists_true.get(), lists_id.get()}, 1, lists_true.get()},
      // One enforcing policy that does not list it: denied.
      {"not listed", {lists_true.get()}, 2, lists_true.get()},
      // Audit only: reported as a warning, allowed.
      {"audit only", {audit_only.get()}, 1, audit_only.get()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoadedPolicies loaded(c.policies);
    char* digest = nullptr;
    EXPECT_EQ(qellib_check_allow_exec("file", "exec", "/usr/bin/id", "id", &digest, "p", nullptr),
              c.want);
    EXPECT_EQ(qellib_get_act_policy(), c.active);
    EXPECT_EQ(digest, nullptr) << "no digest rule, no digest";
    free(digest);
  }
  // The serverless mode has no allow lists.
  LoadedPolicies loaded({lists_true.get()});
  g_ctx.fnwarden = 1;
  EXPECT_EQ(qellib_check_allow_exec("file", "exec", "/usr/bin/id", "id", nullptr, "p", nullptr), 1);
}

TEST(CheckBlockExec, EveryPolicyIsJudged) {
  OneRule enforcing("enforcing", QELLIB_RULE_BLOCK_EXEC, "/usr/bin/nc");
  OneRule auditing("auditing", QELLIB_RULE_BLOCK_EXEC, "/usr/bin/nc", 0);
  struct Case {
    const char* name;
    std::vector<qellib_policy*> policies;
    int want;
    const qellib_policy* active;
  } kCases[] = {
      // Both list it: denied; the last reported policy is the audit-only one.
      {"enforce and audit", {enforcing.get(), auditing.get()}, 2, auditing.get()},
      // A warning alone does not block.
      {"audit only", {auditing.get()}, 1, auditing.get()},
      {"enforce", {enforcing.get()}, 2, enforcing.get()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoadedPolicies loaded(c.policies);
    EXPECT_EQ(qellib_check_block_exec("file", "exec", "/usr/bin/nc", "nc", "p", nullptr, nullptr),
              c.want);
    EXPECT_EQ(qellib_get_act_policy(), c.active);
    EXPECT_EQ(qellib_check_block_exec("file", "exec", "/usr/bin/id", "id", "p", nullptr, nullptr), 1);
  }
}

TEST(ProcessLimitPolicy, SmallestUsableLimitOfTheMode) {
  qellib_policy a{}, b{}, c{}, d{};
  for (qellib_policy* p : {&a, &b, &c, &d}) p->enabled = 1, p->mode = 1;
  a.max_processes = 20;
  b.max_processes = 10;
  c.max_processes = 70000;  // never applied
  d.max_processes = 5;
  d.mode = 0;
  LoadedPolicies loaded({&a, &b, &c, &d});
  int limit = -1;
  EXPECT_EQ(qellib_get_maxproc_policy(1, &limit), &b);
  EXPECT_EQ(limit, 10);
  EXPECT_EQ(qellib_get_maxproc_policy(0, &limit), &d);
  EXPECT_EQ(limit, 5);
  b.enabled = 0;
  EXPECT_EQ(qellib_get_maxproc_policy(1, &limit), &a);
  EXPECT_EQ(limit, 20);
}

TEST(PolicyLookups, LockdownRootAndFileless) {
  qellib_policy audit{}, enforce{}, weak{};
  for (qellib_policy* p : {&audit, &enforce, &weak}) {
    p->enabled = 1;
    p->exec_lockdown = 1;
    p->block_root = 1;
    p->block_fileless_exec = 1;
  }
  audit.mode = 0;
  enforce.mode = 1;
  enforce.enforce = 1;
  weak.mode = 1;
  weak.enforce = -1;  // enforcing by mode, but not set to enforce
  LoadedPolicies loaded({&audit, &weak, &enforce});
  EXPECT_EQ(qellib_get_exec_lockdown_policy(1), &weak);
  EXPECT_EQ(qellib_get_exec_lockdown_policy(0), &audit);
  EXPECT_EQ(qellib_get_block_root_policy(1), &weak);
  EXPECT_EQ(qellib_get_block_fileless_exec_policy(1), &enforce);
  EXPECT_EQ(qellib_get_block_fileless_exec_policy(0), &audit);
  EXPECT_EQ(qellib_get_block_fileless_exec_policy(7), nullptr);
  // The serverless drift rule: only programs under /tmp.
  EXPECT_EQ(qellib_check_exec_lockdown_fn_policy(&enforce, "/tmp/x"), 2);
  EXPECT_EQ(qellib_check_exec_lockdown_fn_policy(&audit, "/tmp/x"), 3);
  EXPECT_EQ(qellib_check_exec_lockdown_fn_policy(&enforce, "/usr/bin/id"), 1);
}

TEST(CheckAllowUid, ImageProfileUsers) {
  qellib_policy img{};
  img.enabled = 1;
  img.mode = 1;
  char users[64];
  snprintf(users, sizeof users, " %u ", static_cast<unsigned>(getuid()) + 1);
  img.allow_users = users;
  LoadedPolicies loaded({&img});
  pstate().image_profile = &img;
  EXPECT_EQ(qellib_check_allow_uid(), 2) << "the caller's id is not listed";
  EXPECT_EQ(qellib_get_act_policy(), &img);
  img.mode = 0;
  EXPECT_EQ(qellib_check_allow_uid(), 3);
  snprintf(users, sizeof users, " 0 %u ", static_cast<unsigned>(getuid()) + 1);
  EXPECT_EQ(qellib_check_allow_uid(), 1) << "the root id admits everyone";
  users[0] = '\0';
  EXPECT_EQ(qellib_check_allow_uid(), 1) << "an empty list";
}

}  // namespace
}  // namespace qel
