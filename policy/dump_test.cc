// The policy dump as the diagnostic log shows it.
#include <stdlib.h>
#include <string.h>

#include "policy/internal.h"
#include "policy/test_helpers.h"

namespace {

using qeltest::LogCapture;

class DumpTest : public qeltest::PolicyStateTest {
 protected:
  // The record starts zeroed by calloc, so whatever a test leaves alone is dumped as zero or null;
  // that is where mode 0 and the empty user list in the label test come from. Copying at most size
  // - 1 bytes keeps the name terminated. The pointer stays usable after the append, so a test can
  // go on filling the listed record.
  qellib_policy* add(const char* name, uint8_t enabled) {
    auto* p = static_cast<qellib_policy*>(calloc(1, sizeof(qellib_policy)));
    strncpy(p->name, name, sizeof p->name - 1);
    strcpy(p->type, "runtime.policy");
    p->policy_type = 3;
    p->enabled = enabled;
    p->enforce = -1;
    EXPECT_TRUE(qel::policy_list_append(qel::pstate().policies, p));
    return p;
  }
};

TEST_F(DumpTest, LevelDecidesWhichPoliciesAreShown) {
  add("on-policy", 1);
  add("off-policy", 0);
  struct Case {
    int level;
    bool active_line;
    bool off_shown;
  } kCases[] = {
      {1, true, false},  // level 1: enabled policies only, with a hint
      {2, false, true},  // level 2: all of them
      {3, false, true},
  };
  // Each level gets its own capture, stopped before the checks, so lines from one level cannot
  // satisfy the expectations of the next.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    LogCapture log(c.level);
    qellib_show_all_policies();
    log.stop();
    EXPECT_EQ(log.has("Active policies (to see all set QELLIB_DEBUG > 1)"), c.active_line);
    EXPECT_TRUE(log.has("policy name        : on-policy"));
    EXPECT_EQ(log.has("policy name        : off-policy"), c.off_shown);
  }
  // At level 0 the whole text must be empty, not merely free of policy names.
  LogCapture quiet(0);
  qellib_show_all_policies();
  quiet.stop();
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(DumpTest, FieldsReadAsLabels) {
  qellib_policy* p = add("labels", 1);
  p->rules = static_cast<qellib_rule*>(calloc(2, sizeof(qellib_rule)));
  p->nrules = 2;
  // Every text is a separate heap copy, so each can be freed on its own like the texts of a parsed
  // rule.
  p->rules[0] = {0, 'f', QELLIB_RULE_ALLOW_EXEC, 1, 1, strdup("/bin/app"), strdup("/usr/bin/app"), strdup("ab12")};
  p->rules[1] = {0, 'd', 3, 1, 1, strdup("/odd/"), strdup("/odd/"), nullptr};
  p->ncaps = 1;
  p->drop_capabilities = static_cast<char**>(calloc(1, sizeof(char*)));
  p->drop_capabilities[0] = strdup("CAP_NET_RAW");
  LogCapture log(1);
  qellib_show_acl_policy(p);
  log.stop();
  const char* kLines[] = {
      "runtime protection : disabled",
      "policy type        : Runtime policy (3)",
      "policy type        : runtime.policy",
      "enable             : Enabled (1)",
      "enforce            : Not set (-1)",
      "mode               : Audit Only (0)",
      "uids               : ''",  // absent user list
      "rule : 0",
      "\tmode   : x (allowed executables)",
      "\tepath  : /usr/bin/app",
      "\tdigest : ab12",
      "\tmode   : ?",  // class code 3 has no name
      "num cap            : 1",
      "\tCAP_NET_RAW",
      "num block files    : 0",
      "num exceptional block files    : 0",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(log.has(line)) << log.text();
  }
  // The second rule has no digest; its null pointer must not reach the log as formatted text.
  EXPECT_EQ(log.text().find("\tdigest : (null)"), std::string::npos);
}

TEST_F(DumpTest, BoxwardenHasNoProtectionLineAndEmptyNameIsNotDumped) {
  qellib_policy* p = add("bw", 1);
  qel::g_ctx.boxwarden = 1;
  LogCapture log(1);
  // Of the three calls only the first may print: the second sees the blanked name and the third a
  // null record.
  qellib_show_acl_policy(p);
  p->name[0] = '\0';
  qellib_show_acl_policy(p);
  qellib_show_acl_policy(nullptr);
  log.stop();
  EXPECT_FALSE(log.has("runtime protection"));
  // The first and the last occurrence share a position only when the text is not repeated.
  EXPECT_EQ(log.text().find("policy name"), log.text().rfind("policy name"));  // one dump only
}

}  // namespace
