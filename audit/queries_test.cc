// The questions that decide whether allowed activity is reported, the
// process-limit event, and the peer-address utility.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "audit/internal.h"
#include "core/context.h"
#include "policy/model.h"
#include "policy/state.h"
#include "qellib/policy.h"

namespace qeltest {
namespace {

// Swaps a list of test policies into the context for the scope.
class ScopedPolicies {
 public:
  // Both records are copied in the initializer list, before the body clears anything, so the
  // destructor can put back exactly what stood before the test.
  ScopedPolicies() : saved_(qel::g_ctx), saved_policy_(qel::pstate()) {
    // With both policies and active emptied, a query sees only what the test adds, and a null
    // active policy means that no query has selected one.
    qel::pstate().policies = {};
    qel::pstate().active = {};
    memset(qel::pstate().policy_mode, 0, sizeof qel::pstate().policy_mode);
    qel::pstate().forensics_policy_loaded = 0;
    qel::g_ctx.fnwarden = 0;
  }
  // The nodes and policies appended by the test are freed first. Once saved_policy_ is back, the
  // head belongs to the earlier list, and this loop would free that one instead.
  ~ScopedPolicies() {
    for (LIST_node* n = qel::pstate().policies.head; n != nullptr;) {
      LIST_node* next = n->next;
      free(n->data);
      free(n);
      n = next;
    }
    qel::g_ctx = saved_;
    qel::pstate() = saved_policy_;
  }
  // Appends a zeroed policy, so each audit flag stays off until the test sets it. The list owns
  // the memory: the returned pointer is good until the scope ends and must not be freed by the
  // test.
  qellib_policy* add(const char* name, bool enabled) {
    auto* p = static_cast<qellib_policy*>(calloc(1, sizeof(qellib_policy)));
    snprintf(p->name, sizeof p->name, "%s", name);
    snprintf(p->type, sizeof p->type, "%s", "runtime");
    p->enabled = enabled ? 1 : 0;
    EXPECT_TRUE(qel::policy_list_append(qel::pstate().policies, p));
    return p;
  }

 private:
  qel::Context saved_;
  qel::PolicyState saved_policy_;
};

TEST(AuditQueries, CommandLines) {
  struct Case {
    const char* name;
    bool force, fnwarden, enabled, asks;
    int expected;
  } kCases[] = {
      {"nothing asks", false, false, true, false, 0},
      {"an enabled policy asks", false, false, true, true, 1},
      {"a disabled policy asks", false, false, false, true, 0},
      {"the mode file forces it", true, false, true, false, 1},
      // Serverless functions never report command lines.
      {"fnwarden", true, true, true, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh scope for each row keeps one row's policy, mode flag and fnwarden from reaching the
    // next.
    ScopedPolicies scope;
    qellib_policy* p = scope.add("p", c.enabled);
    p->audit_process_cmdline = c.asks;
    qel::pstate().policy_mode[qel::kModeForceAuditCmdline] = c.force;
    qel::g_ctx.fnwarden = c.fnwarden;
    EXPECT_EQ(qellib_audit_cmdline(), c.expected);
    EXPECT_EQ(qellib_get_act_policy(), nullptr) << "selects no policy";
  }
}

TEST(AuditQueries, AllProcessesAllNetworkAndForensics) {
  ScopedPolicies scope;
  // Order matters here: this policy asks for both audits and stands first, so a query that ignored
  // the enabled flag would pick it instead of "all".
  qellib_policy* disabled = scope.add("off", false);
  disabled->audit_all_processes = 1;
  disabled->audit_all_network = 1;
  qellib_policy* forensics = scope.add(kForensicsPolicyName, true);
  forensics->audit_all_processes = 1;
  qellib_policy* plain = scope.add("plain", true);
  qellib_policy* all = scope.add("all", true);
  all->audit_all_processes = 1;
  all->audit_all_network = 1;
  // Asks as well but stands behind "all", which shows that the first match wins.
  qellib_policy* later = scope.add("later", true);
  later->audit_all_processes = 1;
  (void)plain;
  (void)later;

  // The first enabled policy that asks becomes active; the forensics policy
  // does not count for the ordinary all-process audit.
  EXPECT_EQ(qellib_audit_all(), 1);
  EXPECT_EQ(qellib_get_act_policy(), all);
  EXPECT_STREQ(qellib_get_act_policy_name(), "all");
  EXPECT_STREQ(qellib_get_act_policy_type(), "runtime");

  // Cleared so that the next check proves the network query made the selection itself, not the
  // call before it.
  qellib_set_act_policy(nullptr);
  EXPECT_EQ(qellib_audit_all_network(), 1);
  EXPECT_EQ(qellib_get_act_policy(), all);

  // The forensics question needs the loader's flag...
  qellib_set_act_policy(nullptr);
  // The forensics policy is already listed, enabled and asking, so only the flag, zeroed by the
  // scope, keeps the answer at 0.
  EXPECT_EQ(qellib_audit_incident_forensics(), 0);
  EXPECT_EQ(qellib_get_act_policy(), nullptr);
  // ...and then selects the forensics policy itself.
  qel::pstate().forensics_policy_loaded = 1;
  EXPECT_EQ(qellib_audit_incident_forensics(), 1);
  EXPECT_EQ(qellib_get_act_policy(), forensics);

  // Switched on by the mode file, no policy becomes active.
  all->audit_all_processes = 0;
  // Now just the disabled and the forensics policy still ask for all processes, and neither may
  // turn the answer to 1.
  later->audit_all_processes = 0;
  qellib_set_act_policy(nullptr);
  EXPECT_EQ(qellib_audit_all(), 0);
  qel::pstate().policy_mode[qel::kModeForceAuditAll] = 1;
  EXPECT_EQ(qellib_audit_all(), 1);
  EXPECT_EQ(qellib_get_act_policy(), nullptr);
  // kModeForceAuditAll is still set, so the 0 shows that it does not extend to the network audit.
  all->audit_all_network = 0;
  EXPECT_EQ(qellib_audit_all_network(), 0);
}

TEST(AuditQueries, ForensicsPolicyName) {
  struct Case {
    const char* name;
    int expected;
  } kCases[] = {
      {"__internal_container_forensics_collection", 1},
      {"__internal_container_forensics_collection_x", 0},  // the whole name only
      {"__internal_container_forensics", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(qellib_is_incident_forensics_policy(c.name), c.expected);
  }
}

TEST(AuditQueries, PeerAddress) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes a connection into the backlog, so the connect below succeeds in this
  // single thread without an accept.
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t len = sizeof addr;
  // The bind left the port at 0, which lets the kernel choose a free one; this reads the choice
  // back for the connect and the comparison.
  ASSERT_EQ(getsockname(server, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);

  struct sockaddr_in peer = {};
  // A marker value, checked after one success and two failures: the utility must leave errno
  // untouched either way.
  errno = 99;
  EXPECT_EQ(qellib_get_addr(client, &peer), 0);
  EXPECT_EQ(peer.sin_port, addr.sin_port);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // A descriptor that is no connected socket.
  EXPECT_EQ(qellib_get_addr(server, &peer), -1);
  EXPECT_EQ(qellib_get_addr(-1, &peer), -1);
  EXPECT_EQ(errno, 99);
  close(client);
  close(server);
}

}  // namespace
}  // namespace qeltest
