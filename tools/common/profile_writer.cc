/*
 * Turns a profile description into bytes, field by field in the order of the field numbers, and
 * notes where each field and rule entry ends. The rule section is assembled first because its
 * length is written before it. Lengths come from the real data unless the description overrides
 * them, and trailing bytes and the cut are applied last.
 */
#include "tools/common/profile_writer.h"

namespace qeltools {
namespace {

using qel::ProfileField;

// Lowest byte first whatever the host's byte order: 300 becomes 2C 01 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Text that fills or exceeds the size leaves no NUL at the end.
void put_padded(std::string& out, const std::string& text, size_t size) {
  std::string t = text.substr(0, size);
  t.resize(size, '\0');
  out += t;
}

// Only a negative value means "use the real length"; 0 is written as 0. The 64-bit parameter
// leaves room for every 32-bit length beside that marker.
uint32_t declared(int64_t given, size_t real) {
  return given >= 0 ? static_cast<uint32_t>(given) : static_cast<uint32_t>(real);
}

}  // namespace

std::string write_profile_rule(const ProfileRuleSpec& r) {
  std::string out;
  put_u32(out, declared(r.size, qel::kProfileRuleHead + r.path.size()));
  out.push_back(r.kind >= 0 ? static_cast<char>(r.kind) : qel::rule_kind_of(r.path));
  out.push_back(static_cast<char>(r.mode));
  out.push_back(static_cast<char>(r.type));
  out.push_back(static_cast<char>(r.audit));
  out += r.path;
  return out;
}

ProfileBytes write_profile(const ProfileSpec& s) {
  ProfileBytes b;
  std::string& o = b.bytes;

  std::string rules;
  std::vector<size_t> rel_end;
  for (const ProfileRuleSpec& r : s.rules) {
    rules += write_profile_rule(r);
    rel_end.push_back(rules.size());
  }
  // The tail counts towards the section's real length but gets no entry in rule_end.
  rules += s.rules_tail;

  int last = static_cast<int>(s.end_after);
  // The second bound keeps i within end_of, which has one slot more than there are fields.
  for (int i = 1; i <= last && i <= qel::kProfileFieldCount; ++i) {
    ProfileField f = static_cast<ProfileField>(i);
    switch (f) {
      case ProfileField::kMagic: o.append(qel::kProfileMagic, sizeof qel::kProfileMagic); break;
      case ProfileField::kVersion: put_u32(o, s.version); break;
      case ProfileField::kEncrypt: put_u32(o, s.encrypt); break;
      case ProfileField::kReserved: put_u32(o, s.reserved); break;
      case ProfileField::kUidsLength: put_u32(o, declared(s.uids_length, s.uids.size())); break;
      case ProfileField::kUids: o += s.uids; break;
      case ProfileField::kMaxproc: put_u32(o, s.maxproc); break;
      case ProfileField::kRulesLength: put_u32(o, declared(s.rules_length, rules.size())); break;
      case ProfileField::kRules:
        // Must run before the rules are appended, while o.size() is still the start of the
        // section: with a start of 40, ends of 20 and 45 become 60 and 85.
        for (size_t e : rel_end) b.rule_end.push_back(o.size() + e);
        o += rules;
        break;
      case ProfileField::kCapsLength: put_u32(o, declared(s.caps_length, s.caps.size())); break;
      case ProfileField::kCaps: o += s.caps; break;
      case ProfileField::kReservedBlock: put_padded(o, s.reserved_block, qel::kProfileReservedBlockSize); break;
      case ProfileField::kExecLockdown: put_u32(o, s.exec_lockdown); break;
      case ProfileField::kShortName: put_padded(o, s.short_name, qel::kProfileShortNameSize); break;
      case ProfileField::kSeparateExecutables: put_u32(o, s.separate); break;
      // The default of -1 is written as FF FF FF FF.
      case ProfileField::kEnforce: put_u32(o, static_cast<uint32_t>(s.enforce)); break;
      case ProfileField::kBlockRoot: put_u32(o, s.block_root); break;
      case ProfileField::kAuditCmdline: o.push_back(static_cast<char>(s.audit_cmdline)); break;
      case ProfileField::kAuditAll: o.push_back(static_cast<char>(s.audit_all)); break;
      case ProfileField::kQeltraceEnabled: put_u32(o, s.qeltrace); break;
      case ProfileField::kBlockOutbound: o.push_back(static_cast<char>(s.block_out)); break;
      case ProfileField::kBlockInbound: o.push_back(static_cast<char>(s.block_in)); break;
      case ProfileField::kEnable: o.push_back(static_cast<char>(s.enable)); break;
      case ProfileField::kType: put_padded(o, s.type, qel::kProfileTypeSize); break;
      case ProfileField::kCheckBlackIp: o.push_back(static_cast<char>(s.black_ip)); break;
      case ProfileField::kName: put_padded(o, s.name, qel::kProfileNameSize); break;
      case ProfileField::kNone: break;
    }
    b.end_of[i] = o.size();
  }
  o += s.trailing;
  // The cut can only shorten; a value at or beyond the size changes nothing. end_of and rule_end
  // keep their offsets from before the cut, so they may lie past the end of the bytes.
  if (s.truncate_at >= 0 && static_cast<uint64_t>(s.truncate_at) < o.size())
    o.resize(static_cast<size_t>(s.truncate_at));
  return b;
}

ProfileSpec simple_profile_spec(const std::string& name, int32_t enforce, uint8_t enable) {
  ProfileSpec s;
  // One name fills two fields of different size, so a long one is cut in the short field first.
  s.short_name = name;
  s.name = name;
  s.enforce = enforce;
  s.enable = enable;
  s.type = "security.profile";
  return s;
}

}  // namespace qeltools
