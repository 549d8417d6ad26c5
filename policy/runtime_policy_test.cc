// Runtime policy documents through the load pass: every key of the document
// into its field, lenient reading of odd values, and hostile input.
#include <cjson/cJSON.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "context/internal.h"
#include "policy/internal.h"
#include "policy/test_helpers.h"
#include "support/test_util.h"

namespace {

using qeltest::LogCapture;
using qeltest::TempDir;

std::string fixture(const char* name) {
  return qeltest::read_file(std::string(QEL_SOURCE_DIR) + "/policy/testdata/" + name);
}

std::vector<std::string> items(const qellib_str_list& l) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < l.count; ++i) out.emplace_back(l.items[i]);
  return out;
}

std::string text_or(const char* s, const char* none = "<null>") { return s != nullptr ? s : none; }

class RuntimePolicyTest : public qeltest::PolicyStateTest {
 protected:
  // Writes the container information naming the policies and runs a pass.
  void load_pass(const std::string& rt_policies) {
    dir_.write("cont/cont.info", "rt_policies=" + rt_policies + "\n");
    ASSERT_EQ(qel::read_cont_info_file_at(dir_.path().c_str()), 0);
    qel::load_policies_at(dir_.path().c_str());
  }
  // Loads one document given as text, outside the load pass.
  int load_text(const std::string& json) {
    cJSON* doc = cJSON_Parse(json.c_str());
    int rc = qel::load_runtime_policy_at(doc, dir_.path().c_str());
    cJSON_Delete(doc);
    return rc;
  }
  TempDir dir_;
};

struct WantRule {
  uint8_t mode;
  char kind;
  const char* path;
  const char* epath;
  const char* digest;  // null: none
};

void expect_rules(const qellib_policy* p, const std::vector<WantRule>& want) {
  ASSERT_EQ(p->nrules, want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("rule " + std::to_string(i));
    const qellib_rule& r = p->rules[i];
    EXPECT_EQ(r.mode, want[i].mode);
    EXPECT_EQ(r.kind, want[i].kind);
    EXPECT_STREQ(r.path, want[i].path);
    EXPECT_STREQ(r.epath, want[i].epath);
    EXPECT_EQ(text_or(r.digest), text_or(want[i].digest));
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.audit, 1);
  }
}

TEST_F(RuntimePolicyTest, FullDocumentFillsEveryField) {
  dir_.write("rtpol/full.json", fixture("full.json"));
  dir_.write("mode/mode.dat", qeltest::mode_record(1));
  load_pass("'full'");
  ASSERT_EQ(qellib_policies_number(), 1);
  const qellib_policy* p = policy_at(0);
  EXPECT_EQ(p->policy_type, 3u);
  EXPECT_STREQ(p->short_name, "full-policy");
  EXPECT_STREQ(p->name, "full-policy");
  EXPECT_STREQ(p->type, "runtime.policy");
  EXPECT_EQ(p->enabled, 1);
  EXPECT_EQ(p->enforce, 0);  // enforce (false) is read after enforce_profile (true)
  EXPECT_EQ(p->mode, 0);     // the mode record enforces, the policy says not enforced
  EXPECT_EQ(p->max_processes, 42u);
  EXPECT_EQ(p->block_root, 1u);
  EXPECT_EQ(p->exec_lockdown, 1u);
  EXPECT_EQ(items(p->exec_lockdown_white_list),
            (std::vector<std::string>{"/nonexistent/bin/tool", "/usr/bin/*", "relative-tool"}));
  EXPECT_EQ(p->audit_all_processes, 1);    // the text "true"
  EXPECT_EQ(p->audit_process_cmdline, 0);  // the text "TRUE" is not true
  EXPECT_EQ(p->audit_systemtime_change, 1);
  EXPECT_EQ(p->separate_executables, 1u);
  // Boxwarden-only keys are ignored in container mode.
  EXPECT_EQ(p->audit_all_network, 0);
  EXPECT_EQ(p->check_black_ip, 0);
  EXPECT_EQ(p->check_black_dns, 0);
  EXPECT_EQ(p->check_crypto_mining, 0);
  EXPECT_EQ(p->check_port_scan, 0);
  EXPECT_EQ(p->n_port_rules, 0u);
  EXPECT_EQ(p->port_rules, nullptr);
  EXPECT_EQ(p->block_reverse_shell, 1u);
  EXPECT_EQ(items(p->reverse_shell_proc_white_list), (std::vector<std::string>{"/nonexistent/bin/nc"}));
  EXPECT_EQ(items(p->reverse_shell_ip_white_list), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(p->block_fileless_exec, 1u);
  // Never filled by a runtime policy, even when the document has the keys.
  EXPECT_EQ(p->allow_users, nullptr);
  EXPECT_EQ(p->qeltrace_enabled, 0u);
  EXPECT_EQ(p->block_inbound_connections, 0);
  EXPECT_EQ(p->block_outbound_connections, 0);

  expect_rules(p, {
      {7, 'f', "/nonexistent/bin/nc", "/nonexistent/bin/nc", "ab12"},
      {7, 'f', "nmap", "nmap", nullptr},  // relative: epath stays the text
      {2, 'f', "/nonexistent/usr/bin/app", "/nonexistent/usr/bin/app", "cd34"},
      {2, '*', "/nonexistent/opt/*", "/nonexistent/opt/*", nullptr},
      {5, 'f', "/nonexistent/sbin/init", "/nonexistent/sbin/init", "ef56"},
      {4, 'd', "/nonexistent/etc/", "/nonexistent/etc/", nullptr},  // "dir/*" is the directory
      {4, 'd', "/", "/", nullptr},
      {4, '*', "/nonexistent/etc/*.conf", "/nonexistent/etc/*.conf", nullptr},
      {6, 'f', "/nonexistent/etc/hosts", "/nonexistent/etc/hosts", nullptr},
      {8, 'd', "/nonexistent/var/log/", "/nonexistent/var/log/", nullptr},
      {9, 'f', "/nonexistent/var/log/skip", "/nonexistent/var/log/skip", nullptr},
  });
  EXPECT_EQ(p->n_block_executables, 2u);
  EXPECT_EQ(p->n_allow_executables, 2u);
  EXPECT_EQ(p->n_allow_root_executables, 1u);
  EXPECT_EQ(p->n_readonly_files, 3u);
  EXPECT_EQ(p->n_exceptional_readonly_files, 1u);
  EXPECT_EQ(p->n_monitored_files, 1u);
  EXPECT_EQ(p->n_exceptional_monitored_files, 1u);
  EXPECT_EQ(p->n_executable_digests, 2u);
  EXPECT_EQ(p->n_root_executable_digests, 1u);
  EXPECT_EQ(p->monitored_files_type, 1u | 4u | 16u);  // only JSON true counts

  ASSERT_EQ(p->ncaps, 2);
  EXPECT_STREQ(p->drop_capabilities[0], "CAP_NET_RAW");
  EXPECT_STREQ(p->drop_capabilities[1], "CAP_SYS_ADMIN");

  ASSERT_NE(p->block_files, nullptr);
  EXPECT_EQ(p->block_files->count, 4u);  // main.py, main.pyc, *.so, secret
  EXPECT_EQ(p->block_files->hash->size, 1009u);
  auto* py = static_cast<qellib_block_file*>(HASH_search(p->block_files->hash, "/nonexistent/app/main.py"));
  auto* pyc = static_cast<qellib_block_file*>(HASH_search(p->block_files->hash, "/nonexistent/app/main.pyc"));
  ASSERT_NE(py, nullptr);
  ASSERT_NE(pyc, nullptr);
  EXPECT_STREQ(py->package_name, "web");
  EXPECT_STREQ(pyc->package_name, "web");
  EXPECT_NE(HASH_search(p->block_files->hash, "/nonexistent/secret"), nullptr);
  ASSERT_EQ(LIST_size(p->block_files->list), 1u);
  EXPECT_STREQ(static_cast<qellib_block_file*>(p->block_files->list->data)->file, "*.so");
  ASSERT_NE(p->exceptional_block_files, nullptr);
  EXPECT_EQ(p->exceptional_block_files->count, 3u);  // ok.py, ok.pyc, tmp*
  EXPECT_EQ(p->exceptional_block_files->hash->size, 1010u);
  EXPECT_NE(HASH_search(p->exceptional_block_files->hash, "/nonexistent/app/ok.pyc"), nullptr);

  struct {
    const qellib_str_list& list;
    const char* want;
  } lists[] = {
      {p->monitored_files_users, "mu"},          {p->exceptional_monitored_files_users, "emu"},
      {p->monitored_files_processes, "/nonexistent/mp"},
      {p->exceptional_monitored_files_processes, "/nonexistent/emp"},
      {p->block_files_users, "bu"},              {p->exceptional_block_files_users, "ebu"},
      {p->block_files_processes, "bp"},          {p->exceptional_block_files_processes, "ebp"},
      {p->readonly_files_users, "ru"},           {p->exceptional_readonly_files_users, "eru"},
      {p->readonly_files_processes, "rp"},       {p->exceptional_readonly_files_processes, "erp"},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.want);
    EXPECT_EQ(items(l.list), (std::vector<std::string>{l.want}));
  }
  uint32_t want_flags = CTL_ALLOW_EXEC | CTL_BLOCK_EXEC | CTL_AUDIT_ALL_PROCESSES | CTL_READONLY_FILES |
                        CTL_BLOCK_FILES | CTL_MONITORED_FILES | CTL_EXEC_LOCKDOWN | CTL_MAX_PROCESSES |
                        CTL_BLOCK_REVERSE_SHELL | CTL_AUDIT_SYSTEMTIME_CHANGE | CTL_BLOCK_FILELESS_EXEC;
  EXPECT_EQ(qellib_get_controls_flag(), want_flags);
  EXPECT_EQ(qel::pstate().image_profile, nullptr);
}

// The digest is cut at the first whole "@SHA256:" marker; an '@' that starts
// no marker, or a marker cut short at the end, stays in the path. The kind
// is judged on the member as written, the digest included.
TEST_F(RuntimePolicyTest, DigestsAreCutAtTheFirstWholeMarker) {
  struct Case {
    const char* member;
    const char* path;
    const char* digest;  // null: none
    char kind;
  } kCases[] = {
      {"/a@b/tool@SHA256:ff", "/a@b/tool", "ff", 'f'},                // an '@' before the marker
      {"/x/tool@SHA256", "/x/tool@SHA256", nullptr, 'f'},             // the marker cut short at the end
      {"/x/tool@SHA25", "/x/tool@SHA25", nullptr, 'f'},               // shorter still
      {"/y/tool@SHA256:", "/y/tool", "", 'f'},                        // an empty digest
      {"/z/t@SHA256:aa@SHA256:bb", "/z/t", "aa@SHA256:bb", 'f'},      // the first marker cuts
      {"@SHA256:cc", "", "cc", 'f'},                                  // nothing before the marker
      {"/w/lib@@SHA256:dd", "/w/lib@", "dd", 'f'},                    // a marker right behind an '@'
      {"/v/*@SHA256:ee", "/v/*", "ee", '*'},                          // a wildcard before the digest
      {"/u/tool@SHA256:a*", "/u/tool", "a*", '*'},                    // a wildcard inside it counts too
      {"/long/directory/name/of/forty/bytes/tool@SHA256:9", "/long/directory/name/of/forty/bytes/tool", "9", 'f'},
  };
  std::string doc = "{\"name\":\"digests\",\"allow_executables\":[";
  for (size_t i = 0; i < std::size(kCases); ++i) doc += std::string(i ? "," : "") + "\"" + kCases[i].member + "\"";
  doc += "]}";
  ASSERT_EQ(load_text(doc), 0);
  ASSERT_EQ(qellib_policies_number(), 1);
  const qellib_policy* p = policy_at(0);
  ASSERT_EQ(p->nrules, std::size(kCases));
  uint32_t digests = 0;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.member);
    EXPECT_STREQ(p->rules[i].path, c.path);
    EXPECT_EQ(text_or(p->rules[i].digest), text_or(c.digest));
    EXPECT_EQ(p->rules[i].kind, c.kind);
    digests += c.digest != nullptr;
  }
  EXPECT_EQ(p->n_executable_digests, digests);
}

// The rule texts of a runtime policy share one block, and a text that is its
// own canonical form serves as both: extending the rules again (as a caller
// may) and cleaning the record must free each text once, whether it resolved
// to another text, to itself, carried a digest or lost a directory star.
TEST_F(RuntimePolicyTest, RuleTextsSurviveAnotherExtensionAndAClean) {
  const std::string d = dir_.path();
  dir_.write("real/tool", "x");
  dir_.write("real/conf/a", "x");
  ASSERT_EQ(symlink((d + "/real").c_str(), (d + "/link").c_str()), 0);
  const std::string doc = "{\"name\":\"texts\",\"allow_executables\":[\"" + d + "/link/tool@SHA256:ab\",\"" + d +
                          "/real/tool@SHA256:cd\",\"tool\"],\"readonly_files\":[\"" + d + "/link/conf/*\",\"" + d +
                          "/real/conf/*\"],\"monitored_files\":[\"/proc/self/exe\",\"" + d + "/link/conf/a\"]}";
  ASSERT_EQ(load_text(doc), 0);
  ASSERT_EQ(qellib_policies_number(), 1);
  qellib_policy* p = policy_at(0);
  const std::string lt = d + "/link/tool", rt = d + "/real/tool", lc = d + "/link/conf/", rc = d + "/real/conf/",
                    la = d + "/link/conf/a", ra = d + "/real/conf/a";
  const std::vector<WantRule> want = {
      {2, 'f', lt.c_str(), rt.c_str(), "ab"},                        // resolved through the link
      {2, 'f', rt.c_str(), rt.c_str(), "cd"},                        // its own canonical form
      {2, 'f', "tool", "tool", nullptr},                             // relative
      {4, 'd', lc.c_str(), rc.c_str(), nullptr},                     // directory star dropped
      {4, 'd', rc.c_str(), rc.c_str(), nullptr},
      {8, 'f', "/proc/self/exe", "/proc/self/exe", nullptr},         // never resolved
      {8, 'f', la.c_str(), ra.c_str(), nullptr},
  };
  expect_rules(p, want);
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    EXPECT_EQ(qellib_extend_policy_rules(p), 0);
    expect_rules(p, want);
  }
  EXPECT_EQ(qellib_clean_policy(p), 0);
  EXPECT_EQ(p->rules, nullptr);
  EXPECT_EQ(p->nrules, 0u);
  EXPECT_EQ(p->rule_texts, nullptr);
  EXPECT_EQ(p->rule_texts_size, 0u);
}

// The control's block is sized for every entry, a byte-code twin for each
// member naming a ".py" anywhere: no entry, file or package text is then
// allocated alone.
TEST_F(RuntimePolicyTest, BlockFileEntriesAllFitTheirBlock) {
  const std::string doc =
      "{\"name\":\"fit\",\"block_files\":[\"/nonexistent/a/x.py\",\"/nonexistent/a.py/y\",\"/nonexistent/.p\","
      "\"/nonexistent/z.p\",\"/nonexistent/w.py@pkg\",\"/nonexistent/v.pyc\",\"/nonexistent/py.\",\"rel.py\","
      "\"/nonexistent/*.py\",\"/nonexistent/..py\"]}";
  ASSERT_EQ(load_text(doc), 0);
  ASSERT_EQ(qellib_policies_number(), 1);
  const qellib_block_file_control* c = policy_at(0)->block_files;
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->block, nullptr);
  EXPECT_EQ(c->count, 15u);  // ten members and the twins of x.py, w.py, rel.py, *.py and ..py
  std::vector<const qellib_block_file*> entries;
  HASH_doAll(
      c->hash,
      [](void* e, void* out) {
        static_cast<std::vector<const qellib_block_file*>*>(out)->push_back(static_cast<qellib_block_file*>(e));
      },
      &entries);
  for (LIST_node* n = c->list; n != nullptr; n = n->next) entries.push_back(static_cast<qellib_block_file*>(n->data));
  EXPECT_EQ(entries.size(), c->count);
  for (const qellib_block_file* e : entries) {
    SCOPED_TRACE(e->file);
    EXPECT_TRUE(inside_block(c->block, c->block_size, e));
    EXPECT_TRUE(inside_block(c->block, c->block_size, e->file));
    EXPECT_TRUE(e->package_name == nullptr || inside_block(c->block, c->block_size, e->package_name));
  }
}

// A runtime policy's string lists hold their texts with their item arrays:
// a white-list name replaced by its canonical form, one kept as written,
// canonicalising again, and cleaning must each free a text once.
TEST_F(RuntimePolicyTest, ListTextsSurviveCanonicalFormsAndAClean) {
  const std::string d = dir_.path();
  dir_.write("real/nc", "x");
  ASSERT_EQ(symlink((d + "/real").c_str(), (d + "/link").c_str()), 0);
  const std::string doc = "{\"name\":\"lists\",\"block_reverse_shell\":true,\"exec_lockdown\":true,"
                          "\"reverse_shell_proc_white_list\":[\"" + d + "/link/nc\",\"" + d + "/real/nc\",\"" + d +
                          "/missing/nc\",\"nc\",\"\",7,\"/usr/*\"],\"exec_lockdown_white_list\":[\"" + d +
                          "/link/nc\"],\"block_files_users\":[\"root\",\"daemon\"]}";
  ASSERT_EQ(load_text(doc), 0);
  ASSERT_EQ(qellib_policies_number(), 1);
  qellib_policy* p = policy_at(0);
  const std::vector<std::string> shells = {d + "/real/nc", d + "/real/nc", d + "/missing/nc", "nc", "/usr/*"};
  for (int again = 0; again < 3; ++again) {
    SCOPED_TRACE(again);
    if (again > 0) {
      EXPECT_EQ(qellib_extend_policy_rules(p), 0);
    }
    EXPECT_EQ(items(p->reverse_shell_proc_white_list), shells);
    EXPECT_EQ(items(p->exec_lockdown_white_list), (std::vector<std::string>{d + "/real/nc"}));
    EXPECT_EQ(items(p->block_files_users), (std::vector<std::string>{"root", "daemon"}));
  }
  // The replaced names are new texts of their own; those kept as written
  // still lie with their array.
  EXPECT_FALSE(str_list_holds(p->reverse_shell_proc_white_list, p->reverse_shell_proc_white_list.items[0]));
  EXPECT_TRUE(str_list_holds(p->reverse_shell_proc_white_list, p->reverse_shell_proc_white_list.items[3]));
  EXPECT_TRUE(str_list_holds(p->block_files_users, p->block_files_users.items[1]));
  EXPECT_EQ(qellib_clean_policy(p), 0);
  EXPECT_EQ(p->reverse_shell_proc_white_list.items, nullptr);
  EXPECT_EQ(p->block_files_users.count, 0);
}

TEST_F(RuntimePolicyTest, BoxwardenReadsNetworkKeysAndPortRules) {
  qel::g_ctx.boxwarden = 1;
  dir_.write("policy/full.json", fixture("full.json"));  // the boxwarden's policy directory
  LogCapture log(1);
  load_pass("'full'");
  log.stop();
  ASSERT_EQ(qellib_policies_number(), 1);
  const qellib_policy* p = policy_at(0);
  EXPECT_EQ(p->audit_all_network, 1);
  EXPECT_EQ(p->check_black_ip, 1);
  EXPECT_EQ(p->check_black_dns, 1);
  EXPECT_EQ(p->check_crypto_mining, 1);
  EXPECT_EQ(p->check_port_scan, 1);
  struct Port {
    uint16_t from, to;
    uint8_t direction;
  } want[] = {{22, 22, '0'}, {8000, 8080, '0'}, {443, 443, '1'}};
  ASSERT_EQ(p->n_port_rules, 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p->port_rules[i].port_from, want[i].from);
    EXPECT_EQ(p->port_rules[i].port_to, want[i].to);
    EXPECT_EQ(p->port_rules[i].direction, want[i].direction);
  }
  // Out-of-range, non-numeric and reversed ports are refused, not wrapped.
  for (const char* bad : {"'0'", "'70000'", "'abc'", "'9-3'", "'-5'"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(log.has(std::string("invalid port rule ") + bad));
  }
  // No mode_bw.txt: enforce, subject to the policy's own enforce (false).
  EXPECT_EQ(p->mode, 0);
  uint32_t net = CTL_AUDIT_ALL_NETWORK | CTL_CHECK_BLACK_IP | CTL_CHECK_BLACK_DNS | CTL_CHECK_CRYPTO_MINING |
                 CTL_CHECK_PORT_SCAN | CTL_BLOCK_PORTS;
  EXPECT_EQ(qellib_get_controls_flag() & net, net);
  EXPECT_FALSE(qellib_is_control_flag_enabled(CTL_BLOCK_CONNECTIONS));
}

TEST(PortRange, AcceptsOnlyPortsOneTo65535) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t from, to;
  } kCases[] = {
      {"22", true, 22, 22},             // one port
      {"1-65535", true, 1, 65535},      // the whole range
      {" 80 - 81 ", true, 80, 81},      // blanks around the numbers
      {"8080-8080", true, 8080, 8080},  // a range of one
      {"0", false, 0, 0},               // below the range
      {"65536", false, 0, 0},           // would wrap to 0 in 16 bits
      {"99999999999", false, 0, 0},     // would overflow 32 bits
      {"", false, 0, 0},                // nothing
      {"-", false, 0, 0},               // two empty ends
      {"22-", false, 0, 0},             // missing end
      {"1x", false, 0, 0},              // trailing garbage
      {"+22", false, 0, 0},             // signs are not digits
      {"100-20", false, 0, 0},          // reversed
      {"1-2-3", false, 0, 0},           // three parts
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    uint16_t from = 7, to = 7;
    ASSERT_EQ(qel::parse_port_range(c.text, &from, &to), c.ok);
    if (c.ok) {
      EXPECT_EQ(from, c.from);
      EXPECT_EQ(to, c.to);
    }
  }
}

TEST_F(RuntimePolicyTest, SwitchesAndNamesAreReadLeniently) {
  std::string long_name(600, 'n');
  struct Case {
    std::string json;
    int enabled;
    int enforce;
    const char* short_name;
    const char* type;
  } kCases[] = {
      {R"({"name":"a","disabled":"true"})", 0, -1, "a", "runtime.policy"},  // the text true disables
      {R"({"name":"a","disabled":"TRUE"})", 1, -1, "a", "runtime.policy"},  // only the exact text
      {R"({"name":"a","disabled":1})", 1, -1, "a", "runtime.policy"},       // a number is no switch
      {R"({"name":"a","disabled":true})", 0, -1, "a", "runtime.policy"},
      {R"({"name":"a","enforce_profile":true,"enforce":false})", 1, 0, "a", "runtime.policy"},
      {R"({"name":"a","enforce":false,"enforce_profile":true})", 1, 0, "a", "runtime.policy"},  // order of reading, not of the file
      {R"({"name":"a","enforce_profile":true})", 1, 1, "a", "runtime.policy"},
      {R"({"name":"a","enforce":"yes"})", 1, 0, "a", "runtime.policy"},  // a text other than true is false
      {R"({"name":"a","enforce":null})", 1, -1, "a", "runtime.policy"},  // other types leave the default
      {R"({"NAME":"upper","TYPE":"Custom"})", 1, -1, "upper", "Custom"},  // keys without regard to case
      {R"({"name":"a","type":5})", 1, -1, "a", "runtime.policy"},         // a non-text type is missing
      {R"({"name":"a","type":"0123456789012345678901234567890123456789"})", 1, -1, "a",
       "0123456789012345678901234567890"},                                  // type cut to 31
      {"{\"name\":\"" + long_name + "\"}", 1, -1, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "runtime.policy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json.substr(0, 80));
    qeltest::PolicyStateTest::reset();
    ASSERT_EQ(load_text(c.json), 0);
    const qellib_policy* p = policy_at(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->enabled, c.enabled);
    EXPECT_EQ(p->enforce, c.enforce);
    EXPECT_STREQ(p->short_name, c.short_name);
    EXPECT_STREQ(p->type, c.type);
  }
  // The long name keeps 511 characters.
  EXPECT_EQ(strlen(policy_at(0)->name), 511u);
}

TEST_F(RuntimePolicyTest, BadDocumentsLoadWhatIsValidAndLogTheRest) {
  std::string deep_ok = "{\"name\":\"deep-ok\",\"x\":" + std::string(500, '[') + std::string(500, ']') + "}";
  std::string deep_bad = "{\"name\":\"deep-bad\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  std::string long_rule = "/" + std::string(5000, 'a');
  std::string long_py = "/" + std::string(PATH_MAX, 'b') + ".py";
  struct Case {
    const char* what;
    std::string content;
    bool loads;
    const char* log;  // a line the failure leaves, or null
  } kCases[] = {
      {"truncated", R"({"name": "t", "block_files": [)", false, "Failed to parse runtime policy 'p'"},
      {"empty file", "", false, "Failed to parse runtime policy 'p'"},
      {"no name", R"({"block_files": []})", false, "Failed to get runtime policy name from json"},
      {"empty name", R"({"name": ""})", false, "Failed to get runtime policy name from json"},
      {"number name", R"({"name": 12})", false, "Failed to get runtime policy name from json"},
      {"array document", "[1, 2, 3]", false, "Failed to get runtime policy name from json"},
      {"text document", R"("just text")", false, "Failed to get runtime policy name from json"},
      {"nesting within the parser's limit", deep_ok, true, nullptr},
      {"nesting beyond the parser's limit", deep_bad, false, "Failed to parse runtime policy 'p'"},
      {"wrong-typed members",
       R"({"name":"w","block_executables":"/bin/sh","drop_capabilities":{"a":"b"},)"
       R"("max_processes":"12","readonly_files":[1,null,{},"","/ok"],"exec_lockdown":1,)"
       R"("exec_lockdown_white_list":["/x"],"block_files":"/etc/shadow"})",
       true, nullptr},
      {"negative process limit", R"({"name":"neg","max_processes":-7})", true, "invalid max_processes -7"},
      {"huge process limit", R"({"name":"huge","max_processes":1e300})", true, nullptr},
      {"rule paths longer than a path", "{\"name\":\"long\",\"allow_executables\":[\"" + long_rule +
                                            "\"],\"block_files\":[\"" + long_py + "\"]}",
       true, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    qeltest::PolicyStateTest::reset();
    dir_.write("rtpol/p.json", c.content);
    LogCapture log(1);
    load_pass("'p'");
    log.stop();
    EXPECT_EQ(qellib_policies_number(), c.loads ? 1 : 0);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.has(c.log)) << log.text().substr(0, 2000);
    }
  }
  // The last rows' records, checked where it matters.
  const qellib_policy* p = policy_at(0);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->nrules, 1u);
  EXPECT_EQ(strlen(p->rules[0].path), long_rule.size());
  EXPECT_STREQ(p->rules[0].epath, p->rules[0].path);  // unresolvable: kept as written
  EXPECT_EQ(p->block_files->count, 1u);              // no byte-code twin that would not fit a path

  qeltest::PolicyStateTest::reset();
  ASSERT_EQ(load_text(R"({"name":"w","block_executables":"/bin/sh","drop_capabilities":{"a":"b"},)"
                      R"("max_processes":"12","readonly_files":[1,null,{},"","/ok"],"exec_lockdown":1,)"
                      R"("exec_lockdown_white_list":["/x"],"block_files":"/etc/shadow"})"),
            0);
  p = policy_at(0);
  EXPECT_EQ(p->nrules, 1u);  // only the one non-empty text of readonly_files
  EXPECT_STREQ(p->rules[0].path, "/ok");
  EXPECT_EQ(p->n_readonly_files, 1u);
  EXPECT_EQ(p->ncaps, 0);
  EXPECT_EQ(p->max_processes, 0u);  // a text counts 0
  EXPECT_EQ(p->exec_lockdown, 0u);  // a number is no switch
  EXPECT_EQ(p->exec_lockdown_white_list.count, 0);
  EXPECT_EQ(p->block_files->count, 0u);
  EXPECT_EQ(p->block_files->hash, nullptr);

  qeltest::PolicyStateTest::reset();
  ASSERT_EQ(load_text(R"({"name":"huge","max_processes":1e300})"), 0);
  EXPECT_EQ(policy_at(0)->max_processes, static_cast<uint32_t>(INT_MAX));  // saturated, not wrapped
  qeltest::PolicyStateTest::reset();
  ASSERT_EQ(load_text(R"({"name":"neg","max_processes":-7})"), 0);
  EXPECT_EQ(policy_at(0)->max_processes, 0u);
}

// Rewrites the file at path in place with text.
void write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// A policy file that is there but cannot be taken at a later pass (torn,
// broken, replaced by something that is no regular file) gives way to its
// last version that parsed; one that is gone takes its policy with it.
TEST_F(RuntimePolicyTest, APolicyThatCannotBeTakenKeepsItsLastGoodVersion) {
  const std::string good = R"({"name":"kept","block_files":["/etc/shadow"]})";
  struct Case {
    const char* what;
    void (*replace)(const std::string& path);
    int policies;     // after the second pass
    const char* log;  // a line the second pass leaves
  } kCases[] = {
      {"torn in half", [](const std::string& p) { write_text(p, R"({"name":"kept","block_fi)"); }, 1,
       "cannot be taken, its last version that parsed is kept"},
      {"emptied", [](const std::string& p) { write_text(p, ""); }, 1,
       "cannot be taken, its last version that parsed is kept"},
      {"a FIFO in its place",
       [](const std::string& p) {
         unlink(p.c_str());
         mkfifo(p.c_str(), 0644);
       },
       1, "is not a regular file, not read"},
      {"a link in its place",
       [](const std::string& p) {
         unlink(p.c_str());
         if (symlink("/etc/hostname", p.c_str()) != 0) ADD_FAILURE() << "symlink";
       },
       1, "is a symbolic link, not read"},
      {"removed", [](const std::string& p) { unlink(p.c_str()); }, 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    qeltest::PolicyStateTest::reset();
    const std::string path = dir_.write("rtpol/p.json", good);
    load_pass("'p'");
    ASSERT_EQ(qellib_policies_number(), 1);
    c.replace(path);
    LogCapture log(1);
    load_pass("'p'");
    log.stop();
    EXPECT_EQ(qellib_policies_number(), c.policies);
    if (c.policies == 1) {
      EXPECT_STREQ(policy_at(0)->name, "kept");
      EXPECT_EQ(policy_at(0)->block_files->count, 1u);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(log.has(c.log)) << log.text().substr(0, 2000);
    }
    unlink(path.c_str());
  }
  // A process that never saw a good version has nothing to keep.
  qeltest::PolicyStateTest::reset();
  dir_.write("rtpol/p.json", "{");
  LogCapture log(1);
  load_pass("'p'");
  log.stop();
  EXPECT_EQ(qellib_policies_number(), 0);
  EXPECT_TRUE(log.has("cannot be taken and no earlier version parsed"));
}

TEST_F(RuntimePolicyTest, OversizedFileIsRefusedUnread) {
  std::string path = dir_.write("rtpol/big.json", "{}");
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(qel::kMaxPolicyFileSize) + 1), 0);
  LogCapture log(1);
  load_pass("'big'");
  log.stop();
  EXPECT_EQ(qellib_policies_number(), 0);
  EXPECT_TRUE(log.has("'" + path + "' holds 67108865 bytes, more than the 67108864 a policy file may, not read"));
}

TEST_F(RuntimePolicyTest, NamesNeverLeaveThePolicyDirectory) {
  const std::string good = R"({"name":"good"})";
  dir_.write("rtpol/good.json", good);
  dir_.write("outside.json", R"({"name":"outside"})");  // what ../outside would name
  dir_.write("rtpol/a/b.json", R"({"name":"nested"})");
  dir_.write("rtpol/..json", R"({"name":"dotdot"})");
  dir_.write("rtpol/.json", R"({"name":"dot"})");
  std::string too_long(PATH_MAX, 'x');
  LogCapture log(1);
  load_pass("'../outside','.','..','a/b','', 'good','" + too_long + "'");
  log.stop();
  ASSERT_EQ(qellib_policies_number(), 1);
  EXPECT_STREQ(policy_at(0)->name, "good");
  for (const char* bad : {"'../outside'", "'.'", "'..'", "'a/b'", "''"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(log.has(std::string("invalid runtime policy name ") + bad));
  }
  EXPECT_TRUE(log.has("is too long, ignored"));
}

TEST(RuntimePolicyNames, SplitsQuotedNames) {
  struct Case {
    const char* text;
    int rc;
    std::vector<std::string> names;
  } kCases[] = {
      {"'a','b'", 0, {"a", "b"}},          // plain list
      {"['a', 'b']", 0, {"a", "b"}},       // brackets and blanks outside the quotes
      {"'only'", 0, {"only"}},             // one name
      {"a,b", 0, {}},                      // no quotes: no names
      {"'a", 0, {}},                       // one quote is no pair
      {"'x'y'", 0, {"x'y"}},               // outermost quotes of the piece
      {",,'c',", 0, {"c"}},                // empty pieces
      {"", 1, {}},                         // empty text
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    LIST_node* names = nullptr;
    ASSERT_EQ(qellib_get_runtime_policy_names(c.text, &names), c.rc);
    std::vector<std::string> got;
    for (LIST_node* n = names; n != nullptr; n = n->next) got.emplace_back(static_cast<char*>(n->data));
    EXPECT_EQ(got, c.names);
    LIST_freeAll(names, free);
  }
  EXPECT_EQ(qellib_get_runtime_policy_names(nullptr, nullptr), 1);
}

TEST_F(RuntimePolicyTest, AbsentNamesLoadNothing) {
  EXPECT_EQ(qel::load_runtime_policies_at(dir_.path().c_str()), 1);
  EXPECT_EQ(qellib_policies_number(), 0);
}

TEST(BlockFileControl, RefusesMissingPartsAndFilesByShape) {
  qellib_block_file_control control{};
  qellib_block_file entry{const_cast<char*>("/x"), nullptr};
  LogCapture log(1);
  EXPECT_EQ(qellib_add_path_to_block_file_control("/x", nullptr, &control), 1);
  EXPECT_EQ(qellib_add_path_to_block_file_control("/x", &entry, &control), 1);  // no hash table yet
  EXPECT_EQ(qellib_add_path_to_block_file_control(nullptr, &entry, &control), 1);
  log.stop();
  EXPECT_TRUE(log.has("input block_file_data is invalid"));
  EXPECT_TRUE(log.has("input arguments are invalid"));
  control.hash = HASH_init(7, HASH_hash, HASH_equals);
  qellib_block_file a{const_cast<char*>("/abs/file"), nullptr};
  qellib_block_file b{const_cast<char*>("/abs/*.log"), nullptr};
  qellib_block_file c{const_cast<char*>("relative"), nullptr};
  EXPECT_EQ(qellib_add_path_to_block_file_control(a.file, &a, &control), 0);
  EXPECT_EQ(qellib_add_path_to_block_file_control(b.file, &b, &control), 0);
  EXPECT_EQ(qellib_add_path_to_block_file_control(c.file, &c, &control), 0);
  EXPECT_EQ(HASH_search(control.hash, "/abs/file"), &a);
  EXPECT_EQ(HASH_size(control.hash), 1u);
  ASSERT_EQ(LIST_size(control.list), 2u);
  EXPECT_EQ(control.list->data, &b);
  EXPECT_EQ(control.list->next->data, &c);
  HASH_freeAll(control.hash, [](void*) {});
  HASH_term(control.hash);
  LIST_freeAll(control.list, nullptr);
}

TEST(StrLower, LowersInPlace) {
  char text[] = "AbC-1Z";
  EXPECT_EQ(qellib_strlower(text), text);
  EXPECT_STREQ(text, "abc-1z");
  EXPECT_EQ(qellib_strlower(nullptr), nullptr);
}

}  // namespace
