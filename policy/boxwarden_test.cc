// The embedded enforcer's security profile and firewall parsers, and their
// readers inside the load pass.
#include "policy/boxwarden.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "policy/test_helpers.h"

namespace qel {
namespace {

using qeltest::LogCapture;
using qeltest::PolicyStateTest;

// A zero-filled record of the given type, freed at scope exit.
struct Record {
  // The default member initializer zero-fills p before the body runs, so the type is the only
  // field set. The parser keeps policy_type when it clears the rest, which is how a test picks the
  // image or the runtime reading.
  explicit Record(uint32_t type = QELLIB_POLICY_TYPE_IMAGE) { p.policy_type = type; }
  // The record is a member and not a heap object, so it is cleaned in place. This also runs when
  // an ASSERT leaves the test early.
  ~Record() { qellib_clean_policy(&p); }
  qellib_policy p{};
};

// Each row is parsed into a fresh Record, so no value can carry over from the row before. Rows
// with a return value of 1 still check every field, since a failed parse must leave the record
// empty and disabled and not half filled.
TEST(BoxwardenProfile, SwitchesAndTexts) {
  struct Case {
    const char* doc;
    int parsed;          // return value
    uint8_t enabled;
    int32_t enforce;
    const char* users;   // expected allow_users, or null
    const char* name;
  } kCases[] = {
      // a one-member array is the object alone
      {R"([{"name":"p","enforce":true}])", 0, 1, 1, nullptr, "p"},
      // disabled true and 1 disable; false, 0 and a text leave it enabled
      {R"({"name":"p","disabled":true})", 0, 0, 0, nullptr, "p"},
      {R"({"name":"p","disabled":1})", 0, 0, 0, nullptr, "p"},
      {R"({"name":"p","disabled":false})", 0, 1, 0, nullptr, "p"},
      {R"({"name":"p","disabled":"true"})", 0, 1, 0, nullptr, "p"},
      // the text "true" reads as 0
      {R"({"name":"p","enforce":"true"})", 0, 1, 0, nullptr, "p"},
      {R"({"name":"p","enforce":7.9})", 0, 1, 7, nullptr, "p"},
      // ids with a blank before, between and after
      {R"({"name":"p","allow_users":["0","1000"]})", 0, 1, 0, " 0 1000 ", "p"},
      {R"({"name":"p","allow_users":["0",5,"7"]})", 0, 1, 0, " 0 7 ", "p"},
      // keys match with their letter case
      {R"({"Name":"p","ENFORCE":true})", 0, 1, 0, nullptr, ""},
      // not an object: empty and disabled
      {R"("text")", 1, 0, 0, nullptr, ""},
      {R"({"name":)", 1, 0, 0, nullptr, ""},
      {"", 1, 0, 0, nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc);
    Record r;
    EXPECT_EQ(parse_boxwarden_profile(c.doc, &r.p), c.parsed);
    EXPECT_EQ(r.p.enabled, c.enabled);
    EXPECT_EQ(r.p.enforce, c.enforce);
    EXPECT_STREQ(r.p.name, c.name);
    // Checked on failed parses too: clearing the record must not lose the type the caller put
    // there.
    EXPECT_EQ(r.p.policy_type, QELLIB_POLICY_TYPE_IMAGE);
    if (c.users == nullptr)
      EXPECT_EQ(r.p.allow_users, nullptr);
    else
      EXPECT_STREQ(r.p.allow_users, c.users);
  }
}

// Both lists go into the one rules array through a shared running index, so the block list
// continues where the allow list ended: positions 0 to 2 are allowed paths, 3 and 4 blocked ones.
TEST(BoxwardenProfile, RuleListsShareOnePositionRange) {
  Record r;
  ASSERT_EQ(parse_boxwarden_profile(R"({"name":"p",
      "block_executables":["/usr/bin/nc","/usr/bin/*cat"],
      "allow_executables":["/bin/a","/bin/b@SHA256:abcd","/opt/"]})",
                                    &r.p),
            0);
  // This has to be an ASSERT, as the loop below reads rules[0] to rules[4].
  ASSERT_EQ(r.p.nrules, 5u);
  // The allow list is read before the block list, whatever the document order.
  const struct {
    uint8_t mode;
    // The kind follows from the path's form: a trailing slash gives 'd', a star gives '*', and
    // other paths give 'f'. The digest suffix is cut off the path before it is stored.
    char kind;
    const char* path;
    const char* digest;
  } want[] = {{QELLIB_RULE_ALLOW_EXEC, 'f', "/bin/a", nullptr},
              {QELLIB_RULE_ALLOW_EXEC, 'f', "/bin/b", "abcd"},
              {QELLIB_RULE_ALLOW_EXEC, 'd', "/opt/", nullptr},
              {QELLIB_RULE_BLOCK_EXEC, 'f', "/usr/bin/nc", nullptr},
              {QELLIB_RULE_BLOCK_EXEC, '*', "/usr/bin/*cat", nullptr}};
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.p.rules[i].mode, want[i].mode);
    EXPECT_EQ(r.p.rules[i].kind, want[i].kind);
    EXPECT_STREQ(r.p.rules[i].path, want[i].path);
    // EXPECT_STREQ takes two null pointers as equal and null against a text as different, so a
    // null in the table demands that no digest was stored.
    EXPECT_STREQ(r.p.rules[i].digest, want[i].digest);
    EXPECT_EQ(r.p.rules[i].size, 8u);
  }
  // The counts per list must add up to nrules, here 3 + 2 = 5. The digest count runs across the
  // lists, and only /bin/b carries one.
  EXPECT_EQ(r.p.n_allow_executables, 3u);
  EXPECT_EQ(r.p.n_block_executables, 2u);
  EXPECT_EQ(r.p.n_executable_digests, 1u);
}

// Three lists with one path each go in, and only the blocked path comes out. It sits at position
// 0, so the lists that are passed over use up no positions.
TEST(BoxwardenProfile, RuntimeTypeKeepsOnlyTheBlockList) {
  Record r(QELLIB_POLICY_TYPE_RUNTIME);
  ASSERT_EQ(parse_boxwarden_profile(R"({"name":"p","readonly_files":["/etc/"],
      "allow_executables":["/bin/a"],"block_executables":["/bin/nc"]})",
                                    &r.p),
            0);
  EXPECT_EQ(r.p.nrules, 1u);
  EXPECT_EQ(r.p.n_readonly_files, 0u);
  EXPECT_EQ(r.p.rules[0].mode, QELLIB_RULE_BLOCK_EXEC);
}

// One document exceeds three limits at once, and the parse must still return 0: excess entries are
// dropped, the document is not refused.
TEST(BoxwardenProfile, LimitsDropTheExcessAndLog) {
  std::string rules, caps, users;
  // 120 paths against room for 100. The allow list is read first and fills the array alone, so the
  // single blocked path /x finds no room.
  for (int i = 0; i < 120; ++i) rules += (i ? "," : "") + std::string("\"/bin/p") + std::to_string(i) + "\"";
  for (int i = 0; i < 60; ++i) caps += "CAP" + std::to_string(i) + " ";
  // Each six-digit id takes seven characters with its blank, so 300 ids after the leading blank
  // need 1 + 300 * 7 = 2101 characters. At most 146 ids fit, as 1 + 146 * 7 = 1023.
  for (int i = 0; i < 300; ++i) users += (i ? "," : "") + std::string("\"") + std::to_string(100000 + i) + "\"";
  std::string doc = "{\"name\":\"p\",\"allow_executables\":[" + rules + "],\"block_executables\":[\"/x\"]," +
                    "\"drop_capabilities\":\"  " + caps + "\",\"allow_users\":[" + users + "]}";
  Record r;
  // The capture must exist before the parse, because the checks below look for lines logged during
  // it.
  LogCapture log(1);
  ASSERT_EQ(parse_boxwarden_profile(doc, &r.p), 0);
  EXPECT_EQ(r.p.nrules, kBoxwardenRules);
  EXPECT_EQ(r.p.n_allow_executables, kBoxwardenRules);
  EXPECT_EQ(r.p.n_block_executables, 0u);  // no room was left for it
  EXPECT_TRUE(log.has("too many rules"));
  EXPECT_EQ(r.p.ncaps, static_cast<int32_t>(kBoxwardenCapabilities));
  EXPECT_STREQ(r.p.drop_capabilities[0], "CAP0");  // leading blanks are skipped
  EXPECT_TRUE(log.has("more than 50 capabilities"));
  ASSERT_NE(r.p.allow_users, nullptr);
  EXPECT_LE(strlen(r.p.allow_users), kBoxwardenUsersText);
  // Only whole ids are kept: the text still ends with a blank after an id.
  EXPECT_EQ(r.p.allow_users[strlen(r.p.allow_users) - 1], ' ');
  // The first id is still there between its blanks, so the text is cut at its end and not at its
  // start.
  EXPECT_NE(strstr(r.p.allow_users, " 100000 "), nullptr);
  EXPECT_TRUE(log.has("allow_users longer than"));
}

// The value column is raw JSON spliced into the document, hence the quotes inside the raw strings.
// A value of the wrong type counts as no capabilities and does not fail the parse.
TEST(BoxwardenProfile, CapabilitiesAreOneTextOfNames) {
  struct Case {
    const char* value;
    int32_t count;
    const char* first;
  } kCases[] = {
      {R"("NET_RAW SYS_TIME")", 2, "NET_RAW"},
      {R"(" NET_RAW")", 1, "NET_RAW"},
      {R"(["NET_RAW"])", 0, nullptr},  // an array is not the text the handler reads
      {R"("")", 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    Record r;
    ASSERT_EQ(parse_boxwarden_profile(std::string("{\"name\":\"p\",\"drop_capabilities\":") + c.value + "}", &r.p), 0);
    EXPECT_EQ(r.p.ncaps, c.count);
    // Without an expected name there is no entry to read, so drop_capabilities is not indexed.
    if (c.first != nullptr) {
      EXPECT_STREQ(r.p.drop_capabilities[0], c.first);
    }
  }
}

// Holds the list that parse_firewall appends to and releases its records, which belong to the
// caller, when the test ends.
class NetworkList {
 public:
  ~NetworkList() {
    LIST_node* n = list.head;
    while (n != nullptr) {
      // The record is freed while its node still holds the pointer to it. LIST_del then removes
      // the node and returns the one to go on with, so n->next is not read after the removal.
      qellib_free_network_policy(static_cast<qellib_network_policy*>(n->data));
      n = LIST_del(n);
    }
  }
  // Follows i links from the head and gives null past the end: with two nodes, at(1) is the second
  // and at(2) is null. Tests therefore assert the count before they use the result.
  qellib_network_policy* at(uint32_t i) const {
    LIST_node* n = list.head;
    for (uint32_t k = 0; n != nullptr && k < i; ++k) n = n->next;
    return n != nullptr ? static_cast<qellib_network_policy*>(n->data) : nullptr;
  }
  qellib_network_policy_list list{};
};

// Inbound rules are stored before outbound ones, so the expected table has one inbound row and
// then three outbound rows in document order.
TEST(BoxwardenFirewall, RulesOfEachListKeepTheirDirection) {
  NetworkList nl;
  ASSERT_EQ(parse_firewall(R"([
      {"name":"a","type":"t","enforce":false,
       "inbound_networks":[{"allow":1,"resource":"10.0.0.0/8"}],
       "outbound_networks":[{"resource":"1.2.3.4","port_range":"8080"},
                            {"allow":true,"resource":"*.example.com","port_range":"80-90"},
                            {"allow":1,"resource":"5.6.7.8","port_range":"abc"}]},
      {"name":"b"}])",
                           nl.list),
            0);
  ASSERT_EQ(nl.list.count, 2u);
  qellib_network_policy* a = nl.at(0);
  EXPECT_STREQ(a->name, "a");
  EXPECT_STREQ(a->type, "t");
  EXPECT_EQ(a->enforce, 0u);
  ASSERT_EQ(a->nrules, 4);
  const struct {
    const char* ip;
    const char* mask;
    // A rule without a port_range reads as 0 to 0, a single port as the same number twice, and
    // 80-90 as both ends. The unreadable text becomes 1 to 0, a range whose start lies above its
    // end.
    uint16_t from, to;
    uint8_t allow, direction;
  } want[] = {
      {"10.0.0.0", "8", 0, 0, 1, 0},
      // without allow: a deny that keeps its list's direction
      {"1.2.3.4", nullptr, 8080, 8080, 0, 1},
      {"*.example.com", nullptr, 80, 90, 1, 1},
      // an unreadable range matches no port rather than every port
      {"5.6.7.8", nullptr, 1, 0, 1, 1},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const qellib_net_rule& r = a->rules[i];
    EXPECT_STREQ(r.ip, want[i].ip);
    EXPECT_STREQ(r.mask, want[i].mask);
    EXPECT_EQ(r.port_from, want[i].from);
    EXPECT_EQ(r.port_to, want[i].to);
    EXPECT_EQ(r.allow, want[i].allow);
    EXPECT_EQ(r.direction, want[i].direction);
  }
  // The second element has only a name, so it shows the defaults: enforced, type access.control
  // and no rules.
  qellib_network_policy* b = nl.at(1);
  EXPECT_EQ(b->enforce, 1u);
  EXPECT_STREQ(b->type, "access.control");
  EXPECT_EQ(b->nrules, 0);
}

TEST(BoxwardenFirewall, BrokenDocumentsAndLimits) {
  {
    NetworkList nl;
    EXPECT_EQ(parse_firewall("not json", nl.list), 0);
    ASSERT_EQ(nl.list.count, 1u);  // an empty policy: deny by default
    EXPECT_EQ(nl.at(0)->enforce, 1u);
    EXPECT_EQ(nl.at(0)->nrules, 0);
  }
  {
    NetworkList nl;
    // An empty text is treated unlike a broken one: it returns 1 and leaves the list as it was,
    // while broken text returns 0 and appends a policy.
    EXPECT_EQ(parse_firewall("", nl.list), 1);
    EXPECT_EQ(nl.list.count, 0u);
  }
  std::string in, out;
  // 70 rules per direction make 140 against room for 100. The inbound rules take positions 0 to 69
  // and the outbound ones 70 to 99, so the last one kept is outbound number 99 - 70 = 29.
  for (int i = 0; i < 70; ++i) {
    in += (i ? "," : "") + std::string("{\"allow\":1,\"resource\":\"10.0.0.") + std::to_string(i) + "\"}";
    out += (i ? "," : "") + std::string("{\"allow\":1,\"resource\":\"10.1.0.") + std::to_string(i) + "\"}";
  }
  NetworkList nl;
  LogCapture log(1);
  ASSERT_EQ(parse_firewall("{\"inbound_networks\":[" + in + "],\"outbound_networks\":[" + out + "]}", nl.list), 0);
  ASSERT_EQ(nl.list.count, 1u);
  EXPECT_EQ(nl.at(0)->nrules, kNetworkPolicyRules);
  EXPECT_EQ(nl.at(0)->rules[69].direction, 0);
  EXPECT_EQ(nl.at(0)->rules[70].direction, 1);
  EXPECT_STREQ(nl.at(0)->rules[99].ip, "10.1.0.29");
  EXPECT_TRUE(log.has("too many network rules"));
}

// The readers inside the load pass, over a runtime directory of the test's own.
class BoxwardenLoad : public PolicyStateTest {
 protected:
  // The base class is set up first, so nothing it does to the shared context can undo the
  // boxwarden flag set at the end.
  void SetUp() override {
    PolicyStateTest::SetUp();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qel-bw-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // An ofstream creates files but no directories, so write() needs both of these to exist.
    std::filesystem::create_directories(root_ + "/policy");
    std::filesystem::create_directories(root_ + "/mode");
    g_ctx.boxwarden = 1;
  }
  void TearDown() override {
    PolicyStateTest::TearDown();
    std::filesystem::remove_all(root_);
  }
  // The stream is a temporary that closes at the end of the statement, so the whole text is in the
  // file before the load pass opens it.
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  std::string root_;
};

TEST_F(BoxwardenLoad, ProfileAndFirewallReachThePolicyState) {
  // A document longer than 4 KB is read whole: cut, it would not be JSON.
  std::string pad(6000, ' ');
  // The padding sits between two members, where JSON allows blanks. The members after it are
  // checked below, so a read that stopped early could not pass.
  write("policy/policy.json", "{\"name\":\"prof\"," + pad + "\"enforce\":1,\"block_outbound_connections\":true}");
  write("policy/firewall.json", "[{\"name\":\"fw\"," + pad + "\"outbound_networks\":[{\"allow\":1,\"resource\":\"1.1.1.1\"}]}]");
  write("mode/mode_bw.txt", "1");
  ASSERT_EQ(load_policies_at(root_.c_str()), 0);
  qellib_policy* p = pstate().image_profile;
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "prof");
  EXPECT_STREQ(p->type, "security.profile");
  EXPECT_EQ(p->mode, QELLIB_MODE_ENFORCE);
  EXPECT_EQ(p->block_outbound_connections, 1);
  ASSERT_EQ(pstate().network_policies.count, 1u);
  auto* np = static_cast<qellib_network_policy*>(pstate().network_policies.head->data);
  EXPECT_STREQ(np->name, "fw");
  EXPECT_EQ(np->mode, QELLIB_MODE_ENFORCE);
  // The control bits must follow from the loaded documents, which hold an outbound firewall rule
  // and block_outbound_connections.
  EXPECT_NE(pstate().controls_flag & CTL_NETWORK_OUTBOUND, 0u);
  EXPECT_NE(pstate().controls_flag & CTL_BLOCK_CONNECTIONS, 0u);
}

// The profile asks for enforcement itself, yet its mode must come out as audit only: the mode file
// decides, not the document's enforce member.
TEST_F(BoxwardenLoad, ModeByteZeroMakesBothAuditOnly) {
  write("policy/policy.json", R"({"name":"prof","enforce":1})");
  write("policy/firewall.json", R"({"name":"fw"})");
  write("mode/mode_bw.txt", "0");
  ASSERT_EQ(load_policies_at(root_.c_str()), 0);
  ASSERT_NE(pstate().image_profile, nullptr);
  EXPECT_EQ(pstate().image_profile->mode, QELLIB_MODE_AUDIT_ONLY);
  auto* np = static_cast<qellib_network_policy*>(pstate().network_policies.head->data);
  EXPECT_EQ(np->mode, QELLIB_MODE_AUDIT_ONLY);
}

// A broken profile does not fail the load pass. It still takes the image_profile place, as an
// empty record with enabled 0.
TEST_F(BoxwardenLoad, NotJsonProfileIsListedDisabled) {
  write("policy/policy.json", "{oops");
  ASSERT_EQ(load_policies_at(root_.c_str()), 0);
  ASSERT_NE(pstate().image_profile, nullptr);
  EXPECT_EQ(pstate().image_profile->enabled, 0);
  EXPECT_EQ(pstate().network_policies.count, 0u);  // no firewall file
}

TEST_F(BoxwardenLoad, OtherPolicyTypesAreRefused) {
  LogCapture log(1);
  // A missing file also returns 1, and no policy file was written here, so the log check is what
  // shows that the type was the reason.
  EXPECT_EQ(read_boxwarden_profile_at(root_.c_str(), 2), 1);
  EXPECT_TRUE(log.has("invalid policy type"));
}

}  // namespace
}  // namespace qel
