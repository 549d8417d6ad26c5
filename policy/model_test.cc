// The policy model: control flags from the loaded policies, verdict
// combination, and clearing records.
#include <stdlib.h>
#include <string.h>

#include "policy/internal.h"
#include "policy/test_helpers.h"

namespace {

// Builds policy records by hand in the process-wide state and checks what the policy code derives
// from them. The helpers append zero-filled records to the lists in pstate(), and flags() then
// recomputes the control word, so a test sets fields first and asks for the flags afterwards.
// Other tests cover how verdicts combine, how a record is emptied and then freed, and how the
// active-policy references are dropped on release. Records added through the helpers belong to the
// lists, so parts a test merely lends to a record must be detached before it is released.
class ModelTest : public qeltest::PolicyStateTest {
 protected:
  // The record comes from calloc, so the copy limited to size - 1 always leaves a terminating zero
  // in name. The returned pointer is borrowed: after the append the list owns the record.
  qellib_policy* add(const char* name) {
    auto* p = static_cast<qellib_policy*>(calloc(1, sizeof(qellib_policy)));
    strncpy(p->name, name, sizeof p->name - 1);
    p->enabled = 1;
    EXPECT_TRUE(qel::policy_list_append(qel::pstate().policies, p));
    return p;
  }
  // Each number becomes the direction of one rule (0 in, 1 out). The array has room for
  // kNetworkPolicyRules entries and the loop does not check that, so keep the lists short.
  qellib_network_policy* add_network(std::initializer_list<uint8_t> directions) {
    auto* np = static_cast<qellib_network_policy*>(calloc(1, sizeof(qellib_network_policy)));
    np->rules = static_cast<qellib_net_rule*>(calloc(kNetworkPolicyRules, sizeof(qellib_net_rule)));
    for (uint8_t d : directions) np->rules[np->nrules++].direction = d;
    auto& l = qel::pstate().network_policies;
    // An empty list has no tail to insert after, so the first node is made by LIST_add and also
    // becomes the head; later nodes go behind the tail, which keeps load order.
    LIST_node* n = l.tail == nullptr ? LIST_add(nullptr, np) : LIST_insertAfter(l.tail, np);
    if (l.head == nullptr) l.head = n;
    l.tail = n;
    ++l.count;
    return np;
  }
  static uint32_t flags() {
    // Cleared first, so that a bit left by an earlier call cannot pass for a result of this one.
    qel::pstate().controls_flag = 0;
    qellib_set_controls_flag_according_to_policies();
    return qellib_get_controls_flag();
  }
};

TEST_F(ModelTest, NoPolicyMeansNoFlag) {
  EXPECT_EQ(qellib_policies_number(), 0);
  EXPECT_EQ(flags(), 0u);
  EXPECT_FALSE(qellib_is_control_flag_enabled(CTL_ALLOW_EXEC));
  EXPECT_FALSE(qellib_is_control_flag_enabled(CTL_BLOCK_EXEC | CTL_MAX_PROCESSES));
}

TEST_F(ModelTest, EachFieldSetsItsBit) {
  qellib_block_file_control blocked{};
  // One entry is enough to make the control count as non-empty; the hash and list stay null, so
  // the flag has to follow from count.
  blocked.count = 1;
  char users[] = " 0 ";
  struct Case {
    const char* what;
    // The setters are lambdas without captures, as a plain function pointer requires; the borrowed
    // control and user text therefore come in as arguments.
    void (*set)(qellib_policy*, qellib_block_file_control*, char*);
    uint32_t bit;
  } kCases[] = {
      {"allow exec", [](qellib_policy* p, qellib_block_file_control*, char*) { p->n_allow_executables = 1; }, CTL_ALLOW_EXEC},
      {"block exec", [](qellib_policy* p, qellib_block_file_control*, char*) { p->n_block_executables = 1; }, CTL_BLOCK_EXEC},
      {"audit all", [](qellib_policy* p, qellib_block_file_control*, char*) { p->audit_all_processes = 1; }, CTL_AUDIT_ALL_PROCESSES},
      {"read-only", [](qellib_policy* p, qellib_block_file_control*, char*) { p->n_readonly_files = 1; }, CTL_READONLY_FILES},
      {"block files", [](qellib_policy* p, qellib_block_file_control* b, char*) { p->block_files = b; }, CTL_BLOCK_FILES},
      {"monitored", [](qellib_policy* p, qellib_block_file_control*, char*) { p->n_monitored_files = 1; }, CTL_MONITORED_FILES},
      {"users", [](qellib_policy* p, qellib_block_file_control*, char* u) { p->allow_users = u; }, CTL_ALLOW_USERS},
      {"lockdown", [](qellib_policy* p, qellib_block_file_control*, char*) { p->exec_lockdown = 1; }, CTL_EXEC_LOCKDOWN},
      {"max proc", [](qellib_policy* p, qellib_block_file_control*, char*) { p->max_processes = 3; }, CTL_MAX_PROCESSES},
      {"clock", [](qellib_policy* p, qellib_block_file_control*, char*) { p->audit_systemtime_change = 1; }, CTL_AUDIT_SYSTEMTIME_CHANGE},
      {"reverse shell", [](qellib_policy* p, qellib_block_file_control*, char*) { p->block_reverse_shell = 1; }, CTL_BLOCK_REVERSE_SHELL},
      {"fileless", [](qellib_policy* p, qellib_block_file_control*, char*) { p->block_fileless_exec = 1; }, CTL_BLOCK_FILELESS_EXEC},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    qellib_policy* p = add("p");
    c.set(p, &blocked, users);
    // Compares the whole word, so a field that also set a second bit would fail here.
    EXPECT_EQ(flags(), c.bit);
    p->enabled = 0;  // a disabled policy contributes nothing
    EXPECT_EQ(flags(), 0u);
    p->enabled = 1;
    strcpy(p->name, kForensicsPolicyName);  // nor does the forensics policy
    EXPECT_EQ(flags(), 0u);
    // The record does not own the borrowed test parts.
    p->block_files = nullptr;
    p->allow_users = nullptr;
    reset();
  }
  // A block-file control with no entries asks for nothing.
  blocked.count = 0;
  add("p")->block_files = &blocked;
  EXPECT_EQ(flags(), 0u);
  policy_at(0)->block_files = nullptr;
}

TEST_F(ModelTest, NetworkBitsOnlyInEmbeddedModes) {
  qellib_policy* p = add("net");
  p->audit_all_network = p->check_black_ip = p->check_black_dns = p->check_crypto_mining = 1;
  p->check_port_scan = 1;
  // One direction is enough for CTL_BLOCK_CONNECTIONS; the outbound field stays 0.
  p->block_inbound_connections = 1;
  p->n_port_rules = 1;
  add_network({0});
  const uint32_t net = CTL_AUDIT_ALL_NETWORK | CTL_CHECK_BLACK_IP | CTL_CHECK_BLACK_DNS |
                       CTL_CHECK_CRYPTO_MINING | CTL_CHECK_PORT_SCAN | CTL_BLOCK_CONNECTIONS | CTL_BLOCK_PORTS;
  // Every network field is set, yet with boxwarden and fnwarden both off none of them may reach
  // the word.
  EXPECT_EQ(flags(), 0u);  // container mode
  qel::g_ctx.boxwarden = 1;
  EXPECT_EQ(flags(), net | CTL_NETWORK_INBOUND);
  EXPECT_TRUE(qellib_is_control_flag_enabled(CTL_NETWORK_INBOUND));
  // A query for several bits holds only when all of them are set: here inbound is set and outbound
  // is not.
  EXPECT_FALSE(qellib_is_control_flag_enabled(CTL_NETWORK_INBOUND | CTL_NETWORK_OUTBOUND));
  add_network({7, 1});  // an unknown direction sets nothing
  qel::g_ctx.boxwarden = 0;
  qel::g_ctx.fnwarden = 1;
  // Directions are gathered over all firewall policies: inbound still comes from the first one,
  // outbound from the rule with direction 1 in the second.
  EXPECT_EQ(flags(), net | CTL_NETWORK_INBOUND | CTL_NETWORK_OUTBOUND);
  EXPECT_TRUE(qellib_is_control_flag_enabled(CTL_NETWORK_INBOUND | CTL_NETWORK_OUTBOUND));
}

TEST(Verdicts, DenyWinsThenWarning) {
  // By the expected results 1 is allow, 2 deny and 3 warning. The strongest verdict is thus not
  // the largest number: 2 with 3 gives 2, so taking the maximum would be wrong.
  struct Case {
    int a, b, want;
  } kCases[] = {
      {1, 1, 1}, {1, 3, 3}, {3, 1, 3}, {3, 3, 3}, {1, 2, 2}, {2, 3, 2}, {3, 2, 2}, {2, 2, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
    EXPECT_EQ(qellib_combine_verdicts(c.a, c.b), c.want);
  }
  // Zero-initialised, so mode is 0, which is audit only.
  qellib_policy audit_only{};
  qellib_policy enforcing{};
  enforcing.mode = 1;
  EXPECT_EQ(qel::policy_verdict(&audit_only, QELLIB_VERDICT_DENY), QELLIB_VERDICT_WARN);
  EXPECT_EQ(qel::policy_verdict(&enforcing, QELLIB_VERDICT_DENY), QELLIB_VERDICT_DENY);
  EXPECT_EQ(qel::policy_verdict(&audit_only, QELLIB_VERDICT_ALLOW), QELLIB_VERDICT_ALLOW);
}

TEST_F(ModelTest, CleanFreesOwnedPartsAndKeepsBlockFileControls) {
  // Never put on a list, so the test itself has to free it at the end.
  auto* p = static_cast<qellib_policy*>(calloc(1, sizeof(qellib_policy)));
  p->rules = static_cast<qellib_rule*>(calloc(2, sizeof(qellib_rule)));
  p->nrules = 2;
  // path and epath hold equal text in two allocations. Sharing is judged by pointer, not by
  // content, so both must be freed; the second rule has only a digest and leaves the other two
  // null.
  p->rules[0].path = strdup("/a");
  p->rules[0].epath = strdup("/a");
  p->rules[1].digest = strdup("ff");
  p->drop_capabilities = static_cast<char**>(calloc(1, sizeof(char*)));
  p->drop_capabilities[0] = strdup("CAP_X");
  p->ncaps = 1;
  p->allow_users = strdup(" 1 ");
  p->monitored_files_users.items = static_cast<char**>(calloc(1, sizeof(char*)));
  p->monitored_files_users.items[0] = strdup("u");
  p->monitored_files_users.count = 1;
  p->port_rules = static_cast<qellib_net_rule*>(calloc(1, sizeof(qellib_net_rule)));
  p->port_rules[0].ip = strdup("10.0.0.1");
  p->n_port_rules = 1;
  p->block_files = static_cast<qellib_block_file_control*>(calloc(1, sizeof(qellib_block_file_control)));
  strcpy(p->name, "x");
  p->enabled = 1;
  // Kept to show after the cleaning that the record still points to the very same control.
  qellib_block_file_control* control = p->block_files;
  EXPECT_EQ(qellib_clean_policy(p), 0);
  EXPECT_EQ(p->rules, nullptr);
  EXPECT_EQ(p->nrules, 0u);
  EXPECT_EQ(p->allow_users, nullptr);
  EXPECT_EQ(p->monitored_files_users.count, 0);
  EXPECT_EQ(p->name[0], '\0');
  EXPECT_EQ(p->enabled, 0);
  EXPECT_EQ(p->block_files, control);  // freed by qellib_free_policy, not lost
  qellib_free_policy(p);               // leak-checked under the sanitizer build
  qellib_free_policy(nullptr);
  EXPECT_EQ(qellib_clean_policy(nullptr), 0);
  qellib_clean_function_policy(nullptr);
  qellib_free_network_policy(nullptr);
}

TEST_F(ModelTest, ActivePolicyContextHoldsReferences) {
  qellib_policy* p = add("act");
  qellib_set_act_policy(p);
  qellib_set_act_policy_name(p->name);
  qellib_set_act_policy_type(p->type);
  qellib_set_act_package_name("pkg");
  EXPECT_EQ(qellib_get_act_policy(), p);
  // Compared as pointers: the context refers to the text inside the record and keeps no copy,
  // which is why releasing the record must clear it.
  EXPECT_EQ(qellib_get_act_policy_name(), p->name);
  EXPECT_EQ(qellib_get_act_policy_type(), p->type);
  EXPECT_STREQ(qellib_get_act_package_name(), "pkg");
  // Freeing the records forgets every reference into them.
  qel::pstate().image_profile = p;
  // From here on p dangles, so the checks below ask only the getters and never read through p.
  qel::release_policies();
  EXPECT_EQ(qellib_get_act_policy(), nullptr);
  EXPECT_EQ(qellib_get_act_policy_name(), nullptr);
  EXPECT_EQ(qellib_get_act_policy_type(), nullptr);
  EXPECT_EQ(qellib_get_act_package_name(), nullptr);
  EXPECT_EQ(qellib_get_image_profile(), nullptr);
  EXPECT_EQ(qellib_policies_number(), 0);
}

// Runs without the fixture and reads the two settings as they stand in the process, so a test that
// changed them earlier would show up here.
TEST(PreloadSettings, StartAtOne) {
  EXPECT_EQ(qellib_preload_type, 1);
  EXPECT_EQ(qellib_preload_audit, 1);
}

}  // namespace
