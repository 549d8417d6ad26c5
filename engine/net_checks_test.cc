// The network checks' judgements: address prefixes, firewall rules, blocked
// ports, block-all switches, their order, and the restricted-destination
// decision.
#include "engine/net_internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "policy/test_helpers.h"

namespace qel {
namespace {

TEST(NetCidr, PrefixesExactTextsAndMappedAddresses) {
  struct Case {
    const char* base;
    const char* mask;
    const char* ip;
    bool match;
  } kCases[] = {
      {"10.0.0.0", "8", "10.1.2.3", true},
      {"10.0.0.0", "8", "11.0.0.0", false},
      {"10.0.0.0", "0", "10.0.0.0", true},  // length 0 is the exact text
      {"10.0.0.0", "0", "10.1.2.3", false},
      {"10.0.0.1", "33", "10.0.0.1", false},  // a length above 32 never matches
      {"10.0.0.1", "32", "10.0.0.1", true},
      {"0.0.0.0", nullptr, "203.0.113.9", true},  // any address
      {"192.168.1.0", "24", "192.168.1.255", true},
      {"192.168.1.0", "24", "192.168.2.0", false},
      {"bogus", "8", "10.0.0.1", false},
      {"10.0.0.0", "x", "10.0.0.0", false},
      // an IPv4-mapped IPv6 address is the IPv4 address it carries
      {"10.0.0.0", "8", "::ffff:10.9.9.9", true},
      {"10.0.0.7", nullptr, "::FFFF:10.0.0.7", true},
      {"::ffff:10.0.0.0", "8", "10.2.2.2", true},
      {"::1", nullptr, "::1", true},
      {"::1", "128", "::1", false},
  };
  for (const Case& c : kCases) {
    // A null mask is printed as "-", because appending a null char pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(c.base) + "/" + (c.mask ? c.mask : "-") + " " + c.ip);
    EXPECT_EQ(cidr_ip_match(c.base, c.mask, c.ip), c.match);
  }
}

// A network policy built from rule rows; owns nothing it was not given.
struct Firewall {
  // The rows are moved into rules_ before the body runs, so the pointer stored in np.rules refers
  // to the member's own buffer and not to the argument's.
  explicit Firewall(std::vector<qellib_net_rule> rules, uint8_t mode = QELLIB_MODE_ENFORCE, uint32_t enforce = 1)
      : rules_(std::move(rules)) {
    np.mode = mode;
    np.enforce = enforce;
    np.nrules = static_cast<int32_t>(rules_.size());
    // This pointer goes stale if rules_ grows, and a copied Firewall would still point at the
    // source's rows. Build the object once and leave the vector alone.
    np.rules = rules_.data();
    snprintf(np.name, sizeof np.name, "fw");
  }
  qellib_network_policy np{};
  std::vector<qellib_net_rule> rules_;
};

// Builds one row that borrows its texts. With string literals the row may be neither written
// through nor freed; add_firewall duplicates the texts for that reason. Ports 0 to 0 stand for any
// port.
qellib_net_rule rule(const char* ip, const char* mask, uint16_t from, uint16_t to, uint8_t allow, uint8_t dir) {
  qellib_net_rule r{};
  r.ip = const_cast<char*>(ip);
  r.mask = const_cast<char*>(mask);
  r.port_from = from;
  r.port_to = to;
  r.allow = allow;
  r.direction = dir;
  return r;
}

TEST(NetFirewall, FirstApplyingRuleOfTheDirectionDecides) {
  Firewall fw({rule("10.0.0.0", "8", 0, 0, 0, kOutbound), rule("10.1.2.3", nullptr, 443, 443, 1, kOutbound),
               rule("*.example.com", nullptr, 0, 0, 1, kOutbound), rule("127.0.0.1", nullptr, 8000, 8080, 1, kInbound),
               rule("*.inbound.test", nullptr, 0, 0, 1, kInbound)});
  struct Case {
    const char* ip;
    uint32_t port;
    const char* dns;
    int direction;
    int verdict;
  } kCases[] = {
      {"10.1.2.3", 443, nullptr, kOutbound, kVerdictDeny},  // the prefix rule comes first
      {"8.8.8.8", 80, "www.example.com", kOutbound, kVerdictAllow},
      {"8.8.8.8", 80, nullptr, kOutbound, 0},          // a name rule needs a known name
      {"127.0.0.1", 8080, nullptr, kInbound, kVerdictAllow},
      {"127.0.0.1", 8081, nullptr, kInbound, 0},
      {"127.0.0.1", 8080, nullptr, kOutbound, 0},      // rules of the other direction
      {"9.9.9.9", 1, "a.inbound.test", kInbound, 0},   // inbound rules never match by name
      {"10.0.0.1", 1, nullptr, 7, 0},                  // unknown direction
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
    EXPECT_EQ(network_policy_verdict(&fw.np, c.ip, c.port, c.direction == kOutbound ? c.dns : c.dns, c.direction),
              c.verdict);
  }
  // The same deny row is used for the next two policies, so only the mode or the enforce field can
  // turn the deny into a warning.
  Firewall audit({rule("10.0.0.0", "8", 0, 0, 0, kOutbound)}, QELLIB_MODE_AUDIT_ONLY);
  EXPECT_EQ(network_policy_verdict(&audit.np, "10.0.0.1", 1, nullptr, kOutbound), kVerdictWarn);
  // The mode still says enforce here; a zero enforce field alone is enough to soften the deny.
  Firewall off({rule("10.0.0.0", "8", 0, 0, 0, kOutbound)}, QELLIB_MODE_ENFORCE, 0);
  EXPECT_EQ(network_policy_verdict(&off.np, "10.0.0.1", 1, nullptr, kOutbound), kVerdictWarn);
  // With no rows the count is 0 and the vector's data pointer may be null, so the verdict must
  // come from the count alone.
  Firewall empty({});
  EXPECT_EQ(network_policy_verdict(&empty.np, "10.0.0.1", 1, nullptr, kOutbound), 0);
}

// The walks over the loaded policies: records placed in the policy state.
class NetWalk : public qeltest::PolicyStateTest {
 protected:
  // The base fixture is set up first, so nothing it does can undo the value set here.
  void SetUp() override {
    PolicyStateTest::SetUp();
    g_ctx.boxwarden = 1;
  }
  // Zeroed memory leaves every switch and list of the new policy off until a test sets it. The
  // list stores the pointer itself, so changes made through the returned pointer after the append
  // reach the loaded policy. Policies are walked in the order they were added.
  qellib_policy* add_policy(const char* name, uint8_t mode, bool enabled = true) {
    auto* p = static_cast<qellib_policy*>(calloc(1, sizeof(qellib_policy)));
    snprintf(p->name, sizeof p->name, "%s", name);
    p->mode = mode;
    p->enabled = enabled ? 1 : 0;
    p->policy_type = QELLIB_POLICY_TYPE_RUNTIME;
    // EXPECT is needed here because a gtest ASSERT returns without a value and would not compile
    // in a function that returns a pointer.
    EXPECT_TRUE(policy_list_append(pstate().policies, p));
    return p;
  }
  // Call this at most once per policy. The array is sized for these ranges only, and n_port_rules
  // doubles as the write index, starting from the zero left by calloc. The direction is a
  // character: '1' marks an outbound entry here, while firewall rows store the number kOutbound.
  void add_ports(qellib_policy* p, std::vector<std::pair<uint16_t, uint16_t>> ranges, char dir) {
    p->port_rules = static_cast<qellib_net_rule*>(calloc(ranges.size(), sizeof(qellib_net_rule)));
    for (auto& [a, b] : ranges) {
      qellib_net_rule& r = p->port_rules[p->n_port_rules++];
      r.port_from = a;
      r.port_to = b;
      r.direction = static_cast<uint8_t>(dir);
    }
  }
  // Makes a heap copy of the rows, unlike Firewall, which borrows them. Policies are linked at the
  // tail, so the order of the calls is the order in which they are consulted.
  qellib_network_policy* add_firewall(const char* name, std::vector<qellib_net_rule> rules, uint8_t mode) {
    auto* np = static_cast<qellib_network_policy*>(calloc(1, sizeof(qellib_network_policy)));
    snprintf(np->name, sizeof np->name, "%s", name);
    np->enforce = 1;
    np->mode = mode;
    // The array has a fixed capacity rather than the size of the argument, so rules must hold no
    // more than kNetworkPolicyRules rows. Only the first nrules rows count as filled.
    np->rules = static_cast<qellib_net_rule*>(calloc(kNetworkPolicyRules, sizeof(qellib_net_rule)));
    for (size_t i = 0; i < rules.size(); ++i) {
      np->rules[i] = rules[i];
      // The struct copy above brought in borrowed pointers; they are replaced by heap copies. Null
      // is passed on as null because strdup must not be given one.
      np->rules[i].ip = rules[i].ip != nullptr ? strdup(rules[i].ip) : nullptr;
      np->rules[i].mask = rules[i].mask != nullptr ? strdup(rules[i].mask) : nullptr;
    }
    np->nrules = static_cast<int32_t>(rules.size());
    qellib_network_policy_list& l = pstate().network_policies;
    LIST_node* node = LIST_add(l.tail, np);
    // Only the first node becomes the head; later ones are reached through the old tail.
    if (l.head == nullptr) l.head = node;
    l.tail = node;
    ++l.count;
    return np;
  }
  // Call this once the policies are in place, and again after turning on a switch such as
  // block_outbound_connections, before judging a destination.
  void flags() { qellib_set_controls_flag_according_to_policies(); }
};

// Ranges include both ends: with 8000 to 8080, port 8080 is denied and 8081 is allowed. An allow
// names no deciding policy, while a warning does.
TEST_F(NetWalk, BlockedPortsByDirectionAndMode) {
  qellib_policy* audit = add_policy("audit", QELLIB_MODE_AUDIT_ONLY);
  add_ports(audit, {{22, 22}}, '1');
  qellib_policy* enforce = add_policy("enforce", QELLIB_MODE_ENFORCE);
  add_ports(enforce, {{8000, 8080}}, '1');
  qellib_policy* off = add_policy("off", QELLIB_MODE_ENFORCE, false);
  add_ports(off, {{9000, 9000}}, '1');
  struct Case {
    uint32_t port;
    int direction;
    int verdict;
    qellib_policy* deciding;
  } kCases[] = {
      {8080, kOutbound, kVerdictDeny, enforce},
      {8081, kOutbound, kVerdictAllow, nullptr},
      {8000, kInbound, kVerdictAllow, nullptr},  // the entry is outbound only
      // an audit-only match stays a warning: the enforcing policy after it has no match
      {22, kOutbound, kVerdictWarn, audit},
      {9000, kOutbound, kVerdictAllow, nullptr},  // disabled policies block nothing
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.port);
    // Reset for each row, so a pointer left by an earlier row cannot pass for this row's answer.
    qellib_policy* d = nullptr;
    EXPECT_EQ(block_port_verdict(c.port, c.direction, &d), c.verdict);
    EXPECT_EQ(d, c.deciding);
  }
}

TEST_F(NetWalk, StepsRunInOrderAndTheFirewallDeniesByDefault) {
  qellib_policy* prof = add_policy("prof", QELLIB_MODE_ENFORCE);
  prof->policy_type = QELLIB_POLICY_TYPE_IMAGE;
  // The profile is both in the policy list and set as the image profile; the block-all checks
  // further down expect it as the deciding policy.
  pstate().image_profile = prof;
  qellib_policy* rt = add_policy("rt", QELLIB_MODE_ENFORCE);
  add_ports(rt, {{25, 25}}, '1');
  // This policy has only an inbound row, so for outbound destinations it gives no verdict and the
  // second policy is consulted.
  add_firewall("first", {rule("10.0.0.0", "8", 0, 0, 1, kInbound)}, QELLIB_MODE_ENFORCE);
  add_firewall("second", {rule("127.0.0.2", nullptr, 8080, 8080, 1, kOutbound),
                          rule("*.allowed.test", nullptr, 0, 0, 1, kOutbound)},
               QELLIB_MODE_ENFORCE);
  flags();
  struct Case {
    const char* ip;
    uint32_t port;
    const char* dns;
    int direction;
    int verdict;
    const char* step;
  } kCases[] = {
      // the second policy allows, the first had nothing to say
      {"127.0.0.2", 8080, nullptr, kOutbound, kVerdictAllow, "firewall rule"},
      {"127.0.0.3", 8080, nullptr, kOutbound, kVerdictDeny, "default deny"},
      {"127.0.0.3", 8080, "x.allowed.test", kOutbound, kVerdictAllow, "firewall rule"},
      {"127.0.0.2", 25, nullptr, kOutbound, kVerdictDeny, "blocked port"},
      {"10.2.3.4", 80, nullptr, kInbound, kVerdictAllow, "firewall rule"},
      {"::ffff:10.2.3.4", 80, nullptr, kInbound, kVerdictAllow, "firewall rule"},
      {"11.0.0.1", 80, nullptr, kInbound, kVerdictDeny, "default deny"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
    // A null audit context keeps the judgement silent: no event is sent.
    NetJudgement j = judge_destination(c.ip, c.port, c.dns, c.direction, nullptr);
    EXPECT_EQ(j.verdict, c.verdict);
    EXPECT_STREQ(j.step, c.step);
  }
  // Block-all in an audit-only profile warns; the firewall after it still decides.
  prof->block_outbound_connections = 1;
  prof->mode = QELLIB_MODE_AUDIT_ONLY;
  flags();
  qellib_policy* d = nullptr;
  EXPECT_EQ(allow_connection_verdict(kOutbound, &d), kVerdictWarn);
  EXPECT_EQ(d, prof);
  // Block-all gives a warning first, and since a warning does not stop the walk, the firewall's
  // allow replaces it.
  EXPECT_EQ(judge_destination("127.0.0.2", 8080, nullptr, kOutbound, nullptr).verdict, kVerdictAllow);
  // Only the mode changes now. The same switch denies, so the walk ends before the firewall row
  // that would have allowed this destination.
  prof->mode = QELLIB_MODE_ENFORCE;
  NetJudgement j = judge_destination("127.0.0.2", 8080, nullptr, kOutbound, nullptr);
  EXPECT_EQ(j.verdict, kVerdictDeny);
  EXPECT_STREQ(j.step, "block all");
  // The outbound switch has no effect on inbound connections.
  EXPECT_EQ(allow_connection_verdict(kInbound, &d), kVerdictAllow);
}

TEST_F(NetWalk, AuditOnlyFirewallWarnsOnItsDefault) {
  add_firewall("audit", {rule("127.0.0.2", nullptr, 0, 0, 1, kOutbound)}, QELLIB_MODE_AUDIT_ONLY);
  flags();
  EXPECT_EQ(judge_destination("127.0.0.9", 1, nullptr, kOutbound, nullptr).verdict, kVerdictWarn);
  EXPECT_EQ(judge_destination("127.0.0.2", 1, nullptr, kOutbound, nullptr).verdict, kVerdictAllow);
}

// Each policy asks for a different list, so the verdict of a row shows which policy answered: the
// audit-only one turns a DNS match into a warning, the enforcing one turns a crypto match into a
// deny.
TEST_F(NetWalk, RestrictedMatchesOnlyInEnabledPoliciesThatAsked) {
  qellib_policy* off = add_policy("off", QELLIB_MODE_ENFORCE, false);
  off->check_black_ip = 1;
  qellib_policy* audit = add_policy("audit", QELLIB_MODE_AUDIT_ONLY);
  audit->check_black_dns = 1;
  qellib_policy* crypto = add_policy("crypto", QELLIB_MODE_ENFORCE);
  crypto->check_crypto_mining = 1;
  flags();
  // The fields follow the order decide_connect uses: operation, resource, process name, command
  // line and control. The command line may be null.
  NetAuditContext ctx{"connect", "x:1", "p", nullptr, 64};
  struct Case {
    RestrictedMatches m;
    int verdict;
  } kCases[] = {
      {{true, false, false}, kVerdictAllow},  // only a disabled policy asked for the IP list
      {{false, true, false}, kVerdictWarn},
      {{false, false, true}, kVerdictDeny},
      {{false, false, false}, kVerdictAllow},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.verdict);
    EXPECT_EQ(restricted_decide(c.m, ctx), c.verdict);
  }
}

// The length is passed apart from the structure, so a row can claim fewer bytes than the family
// needs. Length 1 does not even cover the family field. A mapped address comes out as dotted text
// with the IPv6 flag off, which keeps it from being bracketed in a resource text.
TEST(NetAddress, AddressesAreReadWithTheirLength) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(8080);
  inet_pton(AF_INET, "127.0.0.2", &sin.sin_addr);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(443);
  inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(22);
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  struct Case {
    const void* addr;
    size_t len;
    bool ok;
    const char* text;
    uint32_t port;
    bool ipv6;
  } kCases[] = {
      {&sin, sizeof sin, true, "127.0.0.2", 8080, false},
      {&sin, sizeof sin - 1, false, "", 0, false},  // short: nothing read past it
      {&mapped, sizeof mapped, true, "10.1.2.3", 443, false},
      {&v6, sizeof v6, true, "::1", 22, true},
      {&v6, 20, false, "", 0, false},
      {&sin, 1, false, "", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    char buf[kAddressText];
    // No row expects port 99, and the flag starts as true, so the IPv4 rows pass only if the call
    // really writes both outputs.
    uint32_t port = 99;
    bool ipv6 = true;
    EXPECT_EQ(ip_address_text(static_cast<const sockaddr*>(c.addr), c.len, buf, sizeof buf, &port, &ipv6), c.ok);
    // After a refusal the outputs are not looked at; callers must not rely on them either.
    if (c.ok) {
      EXPECT_STREQ(buf, c.text);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(ipv6, c.ipv6);
    }
  }
  // The dotted text is the C library's, for every byte value's width, plain
  // and mapped, and it is refused rather than cut when the buffer is short.
  for (const char* text : {"0.0.0.0", "255.255.255.255", "1.2.3.4", "10.0.100.9", "192.168.1.10", "99.100.0.7"}) {
    SCOPED_TRACE(text);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The highest port has all 16 bits set, so a sign or byte-order slip would show.
    a.sin_port = htons(65535);
    ASSERT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1);
    sockaddr_in6 m{};
    m.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, (std::string("::ffff:") + text).c_str(), &m.sin6_addr), 1);
    char want[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &a.sin_addr, want, sizeof want), nullptr);
    char buf[kAddressText];
    uint32_t port = 0;
    bool ipv6 = true;
    ASSERT_TRUE(ip_address_text(reinterpret_cast<sockaddr*>(&a), sizeof a, buf, sizeof buf, &port, &ipv6));
    EXPECT_STREQ(buf, want);
    EXPECT_EQ(port, 65535u);
    ASSERT_TRUE(ip_address_text(reinterpret_cast<sockaddr*>(&m), sizeof m, buf, sizeof buf, &port, &ipv6));
    EXPECT_STREQ(buf, want);
    EXPECT_FALSE(ipv6);
    const size_t fit = strlen(want) + 1;
    EXPECT_TRUE(ip_address_text(reinterpret_cast<sockaddr*>(&a), sizeof a, buf, fit, &port, &ipv6));
    EXPECT_STREQ(buf, want);
    EXPECT_FALSE(ip_address_text(reinterpret_cast<sockaddr*>(&a), sizeof a, buf, fit - 1, &port, &ipv6));
  }

  char res[64];
  EXPECT_TRUE(resource_text(res, sizeof res, "::1", true, nullptr, 22));
  EXPECT_STREQ(res, "[::1]:22");
  // A known name takes the place of the address in the text.
  EXPECT_TRUE(resource_text(res, sizeof res, "1.2.3.4", false, "host.test", 80));
  EXPECT_STREQ(res, "host.test:80");
  EXPECT_TRUE(resource_text(res, sizeof res, "1.2.3.4", false, nullptr, 0));
  EXPECT_STREQ(res, "1.2.3.4:0");
  EXPECT_FALSE(resource_text(res, 10, "1.2.3.4", false, nullptr, 80));  // "1.2.3.4:80" needs 11
  EXPECT_STREQ(res, "");

  // A UNIX path that fills sun_path without a terminator is cut at the length.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  memset(un.sun_path, 'a', sizeof un.sun_path);
  char* text = nullptr;
  // Starts at -1 so that the 0 expected for a UNIX address must have been written by the call.
  int port = -1;
  EXPECT_EQ(qellib_getadderinfo(reinterpret_cast<sockaddr*>(&un), sizeof un, &text, nullptr, &port), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), sizeof un.sun_path);
  EXPECT_EQ(port, 0);
  // The text is allocated for the caller, who frees it after each successful call.
  free(text);
  // The length covers the header and three path bytes, so only "aaa" may be returned although the
  // rest of the path is filled too.
  EXPECT_EQ(qellib_getadderinfo(reinterpret_cast<sockaddr*>(&un), offsetof(sockaddr_un, sun_path) + 3, &text,
                                nullptr, nullptr),
            0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "aaa");
  free(text);
  // A missing address returns 1. The variable still holds the pointer freed above, so the null
  // checked next shows that the call clears it and a caller cannot free it twice.
  EXPECT_EQ(qellib_getadderinfo(nullptr, 0, &text, nullptr, nullptr), 1);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
}  // namespace qel
