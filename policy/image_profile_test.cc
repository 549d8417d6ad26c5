// The image-profile reader: every field into the record, hostile lengths and
// entries, and every truncation of a valid profile.
#include "policy/image_profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tools/common/profile_writer.h"

namespace {

using qel::ProfileField;

// ---- test profiles, made by the one profile writer ----

using RuleSpec = qeltools::ProfileRuleSpec;
using ProfileSpec = qeltools::ProfileSpec;
using Built = qeltools::ProfileBytes;

Built build(const ProfileSpec& s) { return qeltools::write_profile(s); }

// ---- parsing with the findings collected ----

struct Parsed {
  int rc = -1;
  qellib_policy policy{};
  std::vector<std::pair<uint64_t, std::string>> notes;

  Parsed() = default;
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() { qel::release_image_profile(&policy); }

  bool noted(const std::string& part) const {
    for (const auto& n : notes)
      if (n.second.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all_notes() const {
    std::string out;
    for (const auto& n : notes) out += "@" + std::to_string(n.first) + ": " + n.second + "\n";
    return out;
  }
};

void collect(void* ctx, uint64_t offset, const char* text) {
  static_cast<Parsed*>(ctx)->notes.emplace_back(offset, text);
}

void parse(std::string_view bytes, Parsed* out) {
  // A heap copy of exactly the given size, so that the sanitizers see any
  // read past its end.
  char* copy = static_cast<char*>(malloc(bytes.size() + 1));
  memcpy(copy, bytes.data(), bytes.size());
  qel::ProfileNotes notes{collect, out};
  out->rc = qel::parse_image_profile(std::string_view(copy, bytes.size()), &out->policy, notes);
  free(copy);
}

std::string str(const char* text) { return text != nullptr ? std::string(text) : "<null>"; }

bool all_zero(const qellib_policy& p) {
  qellib_policy zero{};
  return memcmp(&p, &zero, sizeof p) == 0;
}

// A profile with every field set to a value of its own.
ProfileSpec full_spec() {
  ProfileSpec s;
  s.version = 7;
  s.encrypt = 1;  // read and ignored: the content stays plain
  s.reserved = 0xdeadbeef;
  s.uids = " 0 1000 ";
  s.maxproc = 42;
  std::string digest(64, 'a');
  s.rules = {
      {2, "/usr/bin/app@SHA256:" + digest},  // allowed executable with digest
      {2, "/usr/bin/tool"},                  // allowed executable without digest
      {4, "/etc/"},                          // read-only directory
      {5, "/sbin/init@SHA256:beef"},         // separate executable with digest
      {6, "/etc/*.conf"},                    // read-only exception, pattern
      {7, "/usr/bin/nc", 'z', 3, 0},         // blocked executable; kind byte ignored, type/audit carried
      {8, "/var/log/"},                      // monitored: stored, not counted
      {9, "/var/log/keep"},                  // exceptional monitored: stored, not counted
  };
  s.caps = "CAP_NET_RAW CAP_SYS_ADMIN";
  s.reserved_block = std::string(32, 'R');
  s.exec_lockdown = 1;
  s.short_name = "web-frontend";
  s.separate = 2;
  s.enforce = 1;
  s.block_root = 3;
  s.audit_cmdline = 4;
  s.audit_all = 5;
  s.qeltrace = 6;
  s.block_out = 7;
  s.block_in = 8;
  s.enable = 1;
  s.type = "security.profile";
  s.black_ip = 9;
  s.name = "web-frontend image profile for the production cluster";
  return s;
}

TEST(ImageProfile, EveryFieldReachesTheRecord) {
  Built b = build(full_spec());
  Parsed r;
  parse(b.bytes, &r);
  ASSERT_EQ(r.rc, 0) << r.all_notes();
  EXPECT_TRUE(r.notes.empty()) << r.all_notes();
  const qellib_policy& p = r.policy;
  EXPECT_EQ(str(p.allow_users), " 0 1000 ");
  EXPECT_EQ(p.max_processes, 42u);
  ASSERT_EQ(p.nrules, 8u);
  struct Want {
    uint8_t mode;
    char kind;
    const char* path;
    const char* digest;
    uint32_t size;
    uint8_t type, audit;
  } want[] = {
      {2, 'f', "/usr/bin/app", nullptr, 8 + 12 + 8 + 64, 1, 1},
      {2, 'f', "/usr/bin/tool", nullptr, 8 + 13, 1, 1},
      {4, 'd', "/etc/", nullptr, 8 + 5, 1, 1},
      {5, 'f', "/sbin/init", "beef", 8 + 22, 1, 1},
      {6, '*', "/etc/*.conf", nullptr, 8 + 11, 1, 1},
      {7, 'f', "/usr/bin/nc", nullptr, 8 + 11, 3, 0},
      {8, 'd', "/var/log/", nullptr, 8 + 9, 1, 1},
      {9, 'f', "/var/log/keep", nullptr, 8 + 13, 1, 1},
  };
  std::string digest(64, 'a');
  want[0].digest = digest.c_str();
  for (uint32_t i = 0; i < p.nrules; ++i) {
    SCOPED_TRACE("rule " + std::to_string(i));
    const qellib_rule& rule = p.rules[i];
    EXPECT_EQ(rule.mode, want[i].mode);
    EXPECT_EQ(rule.kind, want[i].kind);
    EXPECT_EQ(str(rule.path), want[i].path);
    EXPECT_EQ(str(rule.digest), str(want[i].digest));
    EXPECT_EQ(rule.size, want[i].size);
    EXPECT_EQ(rule.type, want[i].type);
    EXPECT_EQ(rule.audit, want[i].audit);
    EXPECT_EQ(rule.epath, nullptr);  // filled by the load pass
  }
  EXPECT_EQ(p.n_allow_executables, 2u);
  EXPECT_EQ(p.n_executable_digests, 1u);
  EXPECT_EQ(p.n_readonly_files, 1u);
  EXPECT_EQ(p.n_allow_root_executables, 1u);
  EXPECT_EQ(p.n_root_executable_digests, 1u);
  EXPECT_EQ(p.n_exceptional_readonly_files, 1u);
  EXPECT_EQ(p.n_block_executables, 1u);
  EXPECT_EQ(p.n_monitored_files, 0u);
  EXPECT_EQ(p.n_exceptional_monitored_files, 0u);
  ASSERT_EQ(p.ncaps, 2);
  EXPECT_STREQ(p.drop_capabilities[0], "CAP_NET_RAW");
  EXPECT_STREQ(p.drop_capabilities[1], "CAP_SYS_ADMIN");
  EXPECT_EQ(p.exec_lockdown, 1u);
  EXPECT_STREQ(p.short_name, "web-frontend");
  EXPECT_EQ(p.separate_executables, 2u);
  EXPECT_EQ(p.enforce, 1);
  EXPECT_EQ(p.block_root, 3u);
  EXPECT_EQ(p.audit_process_cmdline, 4);
  EXPECT_EQ(p.audit_all_processes, 5);
  EXPECT_EQ(p.qeltrace_enabled, 6u);
  EXPECT_EQ(p.block_outbound_connections, 7);
  EXPECT_EQ(p.block_inbound_connections, 8);
  EXPECT_EQ(p.enabled, 1);
  EXPECT_STREQ(p.type, "security.profile");
  EXPECT_EQ(p.check_black_ip, 9);
  EXPECT_STREQ(p.name, "web-frontend image profile for the production cluster");
  // The loader sets these; the parser leaves them alone.
  EXPECT_EQ(p.policy_type, 0u);
  EXPECT_EQ(p.mode, 0);
  // Runtime-policy-only fields stay zero.
  EXPECT_EQ(p.audit_all_network, 0);
  EXPECT_EQ(p.n_port_rules, 0u);
  EXPECT_EQ(p.block_files, nullptr);
}

TEST(ImageProfile, HeaderRecordsRawFieldsAndOffsets) {
  Built b = build(full_spec());
  qel::ProfileHeader h;
  ASSERT_TRUE(qel::read_profile_header(b.bytes, &h, {}));
  EXPECT_EQ(h.version, 7u);
  EXPECT_EQ(h.encrypt, 1u);
  EXPECT_EQ(h.reserved, 0xdeadbeefu);
  EXPECT_EQ(h.last_field, ProfileField::kName);
  EXPECT_EQ(h.end, b.bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.reserved_block), 32), std::string(32, 'R'));
  EXPECT_EQ(h.rules.offset, b.end_of[static_cast<int>(ProfileField::kRulesLength)]);
  EXPECT_EQ(h.field_offset[static_cast<int>(ProfileField::kEnforce)],
            b.end_of[static_cast<int>(ProfileField::kSeparateExecutables)]);
  EXPECT_EQ(h.field_offset[static_cast<int>(ProfileField::kName)], b.bytes.size() - 512);
}

// Hostile and unusual profiles. Each row says what the record must hold and
// which finding the reader must report.
TEST(ImageProfile, HostileProfilesLoadWhatFits) {
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
    uint32_t nrules;
    const char* allow_users;  // "<null>": absent
    int32_t ncaps;
    uint8_t enabled;
    const char* note;  // part of an expected finding; null: no finding at all
  };
  std::vector<Case> cases;
  auto with = [](auto edit) {
    ProfileSpec s = full_spec();
    edit(s);
    return build(s).bytes;
  };
  std::string full = build(full_spec()).bytes;

  // wrong magic: nothing loads
  cases.push_back({"wrong magic", "@QEX" + full.substr(4), 1, 0, "<null>", 0, 0, "wrong file format"});
  // shorter than the magic
  cases.push_back({"three bytes", "@QE", 1, 0, "<null>", 0, 0, "wrong file format"});
  // the magic alone: every field zero, nothing enabled
  cases.push_back({"magic only", "@QEL", 0, 0, "<null>", 0, 0, "file ends before field version"});
  // zero-length sections: no users, no rules, no capabilities; later fields read
  cases.push_back({"empty sections", with([](ProfileSpec& s) {
                     s.uids.clear();
                     s.rules.clear();
                     s.caps.clear();
                   }),
                   0, 0, "<null>", 0, 1, nullptr});
  // a rule entry whose size is below 8: the rules before it stay, the header after the section is read
  cases.push_back({"entry size 3", with([](ProfileSpec& s) { s.rules[2].size = 3; }), 0, 2,
                   " 0 1000 ", 2, 1, "size 3 is below 8"});
  // a zero size would never advance
  cases.push_back({"entry size 0", with([](ProfileSpec& s) { s.rules[0].size = 0; }), 0, 0,
                   " 0 1000 ", 2, 1, "size 0 is below 8"});
  // an entry running past the end of its section but inside the file
  cases.push_back({"entry past section", with([](ProfileSpec& s) { s.rules[7].size = 4000; }), 0, 7,
                   " 0 1000 ", 2, 1, "past the end of the rules section"});
  // a huge entry size: 64-bit arithmetic, no wrap
  cases.push_back({"entry size max", with([](ProfileSpec& s) { s.rules[1].size = 0xffffffff; }), 0,
                   1, " 0 1000 ", 2, 1, "past the end of the rules section"});
  // a section length beyond the file, the file ending right after what is
  // present: whole items load, the rest of the header is missing
  auto cut_after = [](auto edit, ProfileField f) {
    ProfileSpec s = full_spec();
    edit(s);
    Built b = build(s);
    return b.bytes.substr(0, b.end_of[static_cast<int>(f)]);
  };
  cases.push_back({"rules length past file",
                   cut_after([](ProfileSpec& s) { s.rules_length = 0xfffffff0; }, ProfileField::kRules),
                   0, 8, " 0 1000 ", 0, 0, "rules declares"});
  cases.push_back({"uids length past file",
                   cut_after([](ProfileSpec& s) { s.uids_length = 0xffffffff; }, ProfileField::kUids),
                   0, 0, " 0 1000 ", 0, 0, "allow_users declares"});
  // the last name may be cut by the end of the file, so it is dropped
  cases.push_back({"caps length past file",
                   cut_after([](ProfileSpec& s) { s.caps_length = 0x7fffffff; }, ProfileField::kCaps),
                   0, 8, " 0 1000 ", 1, 0, "capability name cut"});
  // trailing bytes in the rules section too short for an entry
  cases.push_back({"short tail in rules", with([](ProfileSpec& s) { s.rules_tail = "abc"; }), 0, 8,
                   " 0 1000 ", 2, 1, "3 bytes at the end of the rules section"});
  // an entry with an empty path is skipped, the next one kept
  cases.push_back({"empty path", with([](ProfileSpec& s) { s.rules[0].path = ""; }), 0, 7, " 0 1000 ",
                   2, 1, "empty path"});
  // a digest marker with nothing before it leaves an empty path
  cases.push_back({"digest only", with([](ProfileSpec& s) { s.rules[0].path = "@SHA256:abcd"; }), 0, 7,
                   " 0 1000 ", 2, 1, "empty path"});
  // a NUL inside a path would silently shorten it: skipped
  cases.push_back({"NUL in path",
                   with([](ProfileSpec& s) { s.rules[1].path = std::string("/bin/sh\0/x", 10); }), 0, 7,
                   " 0 1000 ", 2, 1, "NUL byte inside its path"});
  // trailing NULs after a path (a writer that stores C texts) are dropped quietly
  cases.push_back({"trailing NULs",
                   with([](ProfileSpec& s) { s.rules[1].path = std::string("/bin/sh\0\0", 9); }), 0, 8,
                   " 0 1000 ", 2, 1, nullptr});
  // capability text: runs of blanks, leading and trailing blanks
  cases.push_back({"blank runs in caps", with([](ProfileSpec& s) { s.caps = "  CAP_A   CAP_B\tCAP_C "; }),
                   0, 8, " 0 1000 ", 3, 1, nullptr});
  // more capability names than the record holds
  cases.push_back({"51 caps", with([](ProfileSpec& s) {
                     s.caps.clear();
                     for (int i = 0; i < 51; ++i) s.caps += "CAP_" + std::to_string(i) + " ";
                   }),
                   0, 8, " 0 1000 ", 50, 1, "more than 50 capability names"});
  // a file that ends right after the short name: switches zero, name = short name
  cases.push_back({"ends after short name",
                   full.substr(0, build(full_spec()).end_of[static_cast<int>(ProfileField::kShortName)]),
                   0, 8, " 0 1000 ", 2, 0, "file ends before field separate_executables"});
  // a file that ends inside the long name: the name is not read
  cases.push_back({"ends inside name", full.substr(0, full.size() - 1), 0, 8, " 0 1000 ", 2, 1,
                   "field name needs 512 bytes"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed r;
    parse(c.bytes, &r);
    EXPECT_EQ(r.rc, c.rc) << r.all_notes();
    EXPECT_EQ(r.policy.nrules, c.nrules) << r.all_notes();
    EXPECT_EQ(str(r.policy.allow_users), c.allow_users);
    EXPECT_EQ(r.policy.ncaps, c.ncaps);
    EXPECT_EQ(r.policy.enabled, c.enabled);
    if (c.note == nullptr) {
      EXPECT_TRUE(r.notes.empty()) << r.all_notes();
    } else {
      EXPECT_TRUE(r.noted(c.note)) << "want '" << c.note << "' in\n" << r.all_notes();
    }
    if (c.rc != 0) {
      EXPECT_TRUE(all_zero(r.policy));
    }
    // Whatever loaded is consistent: every stored rule has a path.
    for (uint32_t i = 0; i < r.policy.nrules; ++i) EXPECT_NE(r.policy.rules[i].path, nullptr);
  }
}

TEST(ImageProfile, CutSectionsKeepOnlyWholeItems) {
  // A uids section cut inside the second id keeps only the first id.
  ProfileSpec s;
  s.uids = " 0 1000 ";
  Built b = build(s);
  size_t uids_at = b.end_of[static_cast<int>(ProfileField::kUidsLength)];
  Parsed r;
  parse(std::string_view(b.bytes).substr(0, uids_at + 5), &r);  // " 0 10"
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(str(r.policy.allow_users), " 0 ");
  EXPECT_TRUE(r.noted("user id cut")) << r.all_notes();

  // A caps section cut inside the second name keeps the first.
  ProfileSpec c;
  c.caps = "CAP_NET_RAW CAP_SYS_ADMIN";
  Built bc = build(c);
  size_t caps_at = bc.end_of[static_cast<int>(ProfileField::kCapsLength)];
  Parsed rc;
  parse(std::string_view(bc.bytes).substr(0, caps_at + 16), &rc);  // "CAP_NET_RAW CAP_"
  ASSERT_EQ(rc.rc, 0);
  ASSERT_EQ(rc.policy.ncaps, 1);
  EXPECT_STREQ(rc.policy.drop_capabilities[0], "CAP_NET_RAW");
}

TEST(ImageProfile, RuleLimit) {
  struct Case {
    int entries;
    uint32_t kept;
    bool noted;  // "too many rules" reported
  } kCases[] = {
      {99, 99, false},    // below the limit
      {100, 100, false},  // exactly the limit: all kept, nothing dropped to report
      {101, 100, true},   // one over: the last is dropped and reported
      {250, 100, true},   // far over
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entries);
    ProfileSpec s;
    for (int i = 0; i < c.entries; ++i) s.rules.push_back({7, "/bin/p" + std::to_string(i)});
    Parsed r;
    parse(build(s).bytes, &r);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.policy.nrules, c.kept);
    EXPECT_EQ(r.policy.n_block_executables, c.kept);
    EXPECT_STREQ(r.policy.rules[c.kept - 1].path, ("/bin/p" + std::to_string(c.kept - 1)).c_str());
    EXPECT_EQ(r.noted("too many rules"), c.noted) << r.all_notes();
    if (c.noted) {
      EXPECT_TRUE(r.noted("dropped " + std::to_string(c.entries - 100))) << r.all_notes();
    }
    EXPECT_EQ(r.policy.enabled, 1);  // the header after the rules is still read
  }
}

TEST(ImageProfile, TextFieldsAreCutAndTerminated) {
  ProfileSpec s;
  s.short_name = std::string(32, 's');  // no terminator in the file
  s.type = std::string(32, 't');
  s.name = std::string(512, 'n');
  Parsed r;
  parse(build(s).bytes, &r);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(std::string(r.policy.short_name), std::string(31, 's'));
  EXPECT_EQ(std::string(r.policy.type), std::string(31, 't'));
  EXPECT_EQ(std::string(r.policy.name), std::string(511, 'n'));
}

TEST(ImageProfile, DigestOnlyOnPlainFiles) {
  struct Case {
    const char* text;
    char kind;
    const char* path;
    const char* digest;
  } kCases[] = {
      {"/usr/bin/app@SHA256:ab12", 'f', "/usr/bin/app", "ab12"},         // file: split
      {"/usr/lib/@SHA256:ab12", 'f', "/usr/lib/", "ab12"},               // the text ends in the digest, so it is a file
      {"/usr/lib@SHA256:ab12/", 'd', "/usr/lib@SHA256:ab12/", nullptr},  // directory: kept whole
      {"/usr/bin/*@SHA256:ab12", '*', "/usr/bin/*@SHA256:ab12", nullptr},  // pattern: kept whole
      {"/usr/bin/app@SHA256:", 'f', "/usr/bin/app", ""},                 // empty digest stays empty
      {"/a@SHA256:b@SHA256:c", 'f', "/a", "b@SHA256:c"},                 // split at the first marker
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ProfileSpec s;
    s.rules = {{2, c.text}};
    Parsed r;
    parse(build(s).bytes, &r);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.policy.nrules, 1u);
    EXPECT_EQ(r.policy.rules[0].kind, c.kind);
    EXPECT_EQ(str(r.policy.rules[0].path), c.path);
    EXPECT_EQ(str(r.policy.rules[0].digest), str(c.digest));
    EXPECT_EQ(r.policy.n_executable_digests, c.digest != nullptr ? 1u : 0u);
  }
}

// Cutting a valid profile at every length: the parser never reads past the
// data, and every field that lies wholly inside the prefix loads exactly as
// in the full profile while every later one stays zero.
TEST(ImageProfile, TruncatedAtEveryOffset) {
  Built b = build(full_spec());
  Parsed whole;
  parse(b.bytes, &whole);
  ASSERT_EQ(whole.rc, 0);
  const qellib_policy& w = whole.policy;
  auto end = [&](ProfileField f) { return b.end_of[static_cast<int>(f)]; };

  for (size_t len = 0; len <= b.bytes.size(); ++len) {
    SCOPED_TRACE("length " + std::to_string(len));
    Parsed r;
    parse(std::string_view(b.bytes).substr(0, len), &r);
    if (len < 4) {
      EXPECT_EQ(r.rc, 1);
      EXPECT_TRUE(all_zero(r.policy));
      continue;
    }
    ASSERT_EQ(r.rc, 0);
    const qellib_policy& p = r.policy;
    auto has = [&](ProfileField f) { return len >= end(f); };
    // Sections: whole when inside, else only complete items (none here when
    // the length field itself is missing).
    if (has(ProfileField::kUids)) {
      EXPECT_EQ(str(p.allow_users), str(w.allow_users));
    } else if (len >= end(ProfileField::kUidsLength) + 3) {
      EXPECT_EQ(str(p.allow_users), " 0 ");  // the complete first id
    } else {
      EXPECT_EQ(p.allow_users, nullptr);
    }
    uint32_t rules_in = 0;
    if (has(ProfileField::kRulesLength))
      for (size_t e : b.rule_end) rules_in += e <= len ? 1 : 0;
    EXPECT_EQ(p.nrules, rules_in);
    for (uint32_t i = 0; i < p.nrules; ++i) {
      EXPECT_STREQ(p.rules[i].path, w.rules[i].path);
      EXPECT_EQ(str(p.rules[i].digest), str(w.rules[i].digest));
    }
    if (has(ProfileField::kCaps)) {
      EXPECT_EQ(p.ncaps, w.ncaps);
    } else {  // the first name counts once the blank after it is inside
      EXPECT_EQ(p.ncaps, len >= end(ProfileField::kCapsLength) + 12 ? 1 : 0);
    }
    EXPECT_EQ(p.max_processes, has(ProfileField::kMaxproc) ? w.max_processes : 0u);
    EXPECT_EQ(p.exec_lockdown, has(ProfileField::kExecLockdown) ? w.exec_lockdown : 0u);
    EXPECT_STREQ(p.short_name, has(ProfileField::kShortName) ? w.short_name : "");
    EXPECT_STREQ(p.name, has(ProfileField::kName) ? w.name : p.short_name);
    EXPECT_EQ(p.separate_executables, has(ProfileField::kSeparateExecutables) ? w.separate_executables : 0u);
    EXPECT_EQ(p.enforce, has(ProfileField::kEnforce) ? w.enforce : 0);
    EXPECT_EQ(p.block_root, has(ProfileField::kBlockRoot) ? w.block_root : 0u);
    EXPECT_EQ(p.audit_process_cmdline, has(ProfileField::kAuditCmdline) ? w.audit_process_cmdline : 0);
    EXPECT_EQ(p.audit_all_processes, has(ProfileField::kAuditAll) ? w.audit_all_processes : 0);
    EXPECT_EQ(p.qeltrace_enabled, has(ProfileField::kQeltraceEnabled) ? w.qeltrace_enabled : 0u);
    EXPECT_EQ(p.block_outbound_connections, has(ProfileField::kBlockOutbound) ? w.block_outbound_connections : 0);
    EXPECT_EQ(p.block_inbound_connections, has(ProfileField::kBlockInbound) ? w.block_inbound_connections : 0);
    EXPECT_EQ(p.enabled, has(ProfileField::kEnable) ? w.enabled : 0);
    EXPECT_STREQ(p.type, has(ProfileField::kType) ? w.type : "");
    EXPECT_EQ(p.check_black_ip, has(ProfileField::kCheckBlackIp) ? w.check_black_ip : 0);
    // A short file always says why it stopped.
    if (len < b.bytes.size()) {
      EXPECT_FALSE(r.notes.empty());
    }
  }
}

TEST(ImageProfile, ExportedWrapperRefusesMissingArguments) {
  std::string bytes = build(full_spec()).bytes;
  qellib_policy p{};
  EXPECT_EQ(qellib_parse_policy(nullptr, bytes.size(), &p), 1);
  EXPECT_EQ(qellib_parse_policy(bytes.data(), 0, &p), 1);
  EXPECT_EQ(qellib_parse_policy(bytes.data(), bytes.size(), nullptr), 1);
  EXPECT_TRUE(all_zero(p));
  ASSERT_EQ(qellib_parse_policy(bytes.data(), bytes.size(), &p), 0);
  EXPECT_EQ(p.nrules, 8u);
  qel::release_image_profile(&p);
}

}  // namespace
