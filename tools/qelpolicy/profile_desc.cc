// Image profile description <-> bytes. The reading side uses the library's own
// header reader and rule walker, so the tool sees a profile exactly as the
// library does.
#include "tools/qelpolicy/profile_desc.h"

#include <math.h>
#include <string.h>

#include <set>

#include "policy/image_profile.h"
#include "tools/common/profile_writer.h"

namespace qelpolicy {

namespace {

using qel::ProfileField;

// Converts between a JSON description and profile bytes. For writing, members are read through
// Desc, which notes a bad one under its JSON path and carries on with a default or a shortened
// text, so one run can list several faults; the values gather in a layout that write_profile turns
// into bytes. For reading, the header reader locates the sections, the rule walker splits the
// rules, and several values that writing would assume anyway are left out. Both directions compare
// field numbers with the last field present to decide what the file holds. The output string may
// be filled even when problems were noted, so callers must check the result.
constexpr int kFieldCount = qel::kProfileFieldCount;

// Fields are numbered in file order from 1, so comparing two numbers tells which field comes
// earlier.
int num(ProfileField f) { return static_cast<int>(f); }

const char* key_of(ProfileField f) { return qel::profile_field_name(f); }

// Searches the library's names one by one; an unknown name gives kNone, which callers must test
// for.
ProfileField field_by_name(const char* name) {
  for (int i = 1; i <= kFieldCount; ++i)
    if (strcmp(qel::profile_field_name(static_cast<ProfileField>(i)), name) == 0)
      return static_cast<ProfileField>(i);
  return ProfileField::kNone;
}

// Gives two lowercase digits per byte, high half first: 0xaf becomes "af". The unsigned loop
// variable keeps bytes from 0x80 up from giving a negative index.
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) {
    out.push_back(kDigits[ch >> 4]);
    out.push_back(kDigits[ch & 15]);
  }
  return out;
}

// Accepts both letter cases, and empty text gives empty bytes. On a bad digit, out keeps the bytes
// decoded before it, so it must not be used after false.
bool unhex(const char* text, std::string* out) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t n = strlen(text);
  if (n % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < n; i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "4f" this is 4 << 4 | 15, which is 79.
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// Reads description members with their JSON paths for the problems.
class Desc {
 public:
  Desc(const cJSON* obj, std::string path, Problems* problems)
      : obj_(obj), path_(std::move(path)), problems_(problems) {}

  // Joins the object's path and the key, for example "$.rules[2]" and "path" to "$.rules[2].path".
  std::string at(const char* key) const { return path_ + "." + key; }

  const cJSON* get(const char* key) const { return cJSON_GetObjectItemCaseSensitive(obj_, key); }

  // An integer member in [lo, hi]; absent gives def.
  int64_t integer(const char* key, int64_t lo, int64_t hi, int64_t def) const {
    const cJSON* v = get(key);
    if (v == nullptr) return def;
    // true and false stand for 1 and 0, so flags can be written either way.
    if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? 1 : 0;
    // The floor test refuses fractions such as 1.5. The range test must come before the cast
    // below, because converting a double that does not fit the integer type is undefined.
    if (!cJSON_IsNumber(v) || v->valuedouble != floor(v->valuedouble) || v->valuedouble < lo ||
        v->valuedouble > hi) {
      problems_->add(at(key), "must be an integer from " + std::to_string(lo) + " to " +
                                  std::to_string(hi));
      // The default may lie outside the range: callers pass -1 with a lower bound of 0 to tell
      // "not given" from a real value.
      return def;
    }
    return static_cast<int64_t>(v->valuedouble);
  }
  bool has(const char* key) const { return get(key) != nullptr; }

  std::string text(const char* key, size_t max, const std::string& def = "") const {
    const cJSON* v = get(key);
    if (v == nullptr) return def;
    if (!cJSON_IsString(v)) {
      problems_->add(at(key), "must be a text");
      return def;
    }
    std::string s = v->valuestring;
    if (s.size() > max) {
      problems_->add(at(key), "longer than " + std::to_string(max) + " bytes");
      // The text is cut as well as reported, so the result never exceeds max and the caller can go
      // on looking for further problems.
      s.resize(max);
    }
    return s;
  }

  // Flags every member whose key is not in `known`.
  void only(const std::set<std::string>& known) const {
    for (const cJSON* m = obj_->child; m != nullptr; m = m->next)
      if (known.count(m->string) == 0) problems_->add(at(m->string), "unknown key");
  }

 private:
  // Neither the JSON object nor the problem list is owned; both must outlive this reader.
  const cJSON* obj_;
  std::string path_;
  Problems* problems_;
};

// Fills r with the rule a description entry asks for; its problems are
// noted and what can be taken is kept. False when the entry is no rule at all.
bool rule_spec(const cJSON* rule, const std::string& path, Problems* problems, qeltools::ProfileRuleSpec* out) {
  qeltools::ProfileRuleSpec& r = *out;
  if (!cJSON_IsObject(rule)) {
    problems->add(path, "a rule must be an object");
    return false;
  }
  Desc d(rule, path, problems);
  d.only({"class", "path", "sha256", "kind", "type", "audit", "size"});
  const cJSON* cls = d.get("class");
  if (cls == nullptr) {
    problems->add(d.at("class"), "missing");
  } else if (cJSON_IsString(cls)) {
    // A text must be exactly one known letter, and code 0 marks an unknown one. A number, taken
    // below, may be any byte, so a class without a letter can still be written.
    r.mode = strlen(cls->valuestring) == 1 ? qel::rule_class_code(cls->valuestring[0]) : 0;
    if (r.mode == 0) problems->add(d.at("class"), "not one of x r y e z m n");
  } else {
    r.mode = static_cast<uint8_t>(d.integer("class", 0, 255, 0));
  }
  if (!d.has("path")) problems->add(d.at("path"), "missing");
  r.path = d.text("path", 0xffffff00u);
  // Joins the digest to the path behind the marker, the reverse of the split in describe_profile.
  // Only its length is limited here; the form of the digits is not checked.
  if (d.has("sha256")) r.path += std::string(qel::kDigestMarker) + d.text("sha256", 0xffff);
  if (const cJSON* k = d.get("kind")) {
    // One character, or the byte's number for one that is not printable.
    if (cJSON_IsNumber(k)) {
      r.kind = static_cast<unsigned char>(d.integer("kind", 0, 255, 0));
    } else {
      // A longer text is already reported and cut to one byte by this call, so the size test below
      // catches empty or non-text values. The limit counts bytes, so a non-ASCII character in
      // UTF-8 is too long.
      std::string t = d.text("kind", 1);
      if (t.size() != 1)
        problems->add(d.at("kind"), "must be one character or a number from 0 to 255");
      else
        r.kind = static_cast<unsigned char>(t[0]);
    }
  }
  if (d.has("size")) r.size = d.integer("size", 0, 0xffffffffll, -1);
  // The default of 1 for type and audit must match the value describe_profile leaves out, or a
  // rule would change on its way through JSON.
  r.type = static_cast<uint8_t>(d.integer("type", 0, 255, 1));
  r.audit = static_cast<uint8_t>(d.integer("audit", 0, 255, 1));
  return true;
}

}  // namespace

bool profile_from_description(const cJSON* desc, std::string* out, Problems* problems) {
  // The list may already hold entries, so success is judged by whether this call added to it.
  size_t before = problems->size();
  if (!cJSON_IsObject(desc)) {
    problems->add("$", "the description must be a JSON object");
    return false;
  }
  Desc d(desc, "$", problems);
  std::set<std::string> known = {"uids_length", "rules_length", "caps_length", "end_after",
                                 "trailing", "truncate_at"};
  // Starts at 2, so the name of field 1 is not an accepted key. The three length fields are left
  // out because their keys are spelled out in the set above.
  for (int i = 2; i <= kFieldCount; ++i) {
    ProfileField f = static_cast<ProfileField>(i);
    if (f != ProfileField::kUidsLength && f != ProfileField::kRulesLength &&
        f != ProfileField::kCapsLength)
      known.insert(key_of(f));
  }
  d.only(known);

  // Without end_after, or with a name that is not known, every field is written.
  int end_after = kFieldCount;
  if (d.has("end_after")) {
    std::string name = d.text("end_after", 64);
    ProfileField f = field_by_name(name.c_str());
    if (f == ProfileField::kNone)
      problems->add(d.at("end_after"), "not a field name");
    else
      end_after = num(f);
  }

  qeltools::ProfileSpec layout;
  layout.end_after = static_cast<ProfileField>(end_after);
  layout.uids = d.text("allow_users", 0xffffff00u);
  layout.caps = d.text("drop_capabilities", 0xffffff00u);
  // Held in 64 bits so that the sum can pass the 32-bit limit and be noticed below.
  uint64_t rules_size = 0;
  if (const cJSON* r = d.get("rules")) {
    if (!cJSON_IsArray(r)) {
      problems->add(d.at("rules"), "must be an array");
    } else {
      int i = 0;
      // The index advances for refused entries too, so the path in a problem matches the entry's
      // place in the description.
      for (const cJSON* rule = r->child; rule != nullptr; rule = rule->next, ++i) {
        qeltools::ProfileRuleSpec one;
        if (!rule_spec(rule, d.at("rules") + "[" + std::to_string(i) + "]", problems, &one)) continue;
        // Has to be added before the move on the next line, which may leave the path empty.
        rules_size += qel::kProfileRuleHead + one.path.size();
        layout.rules.push_back(std::move(one));
      }
    }
  }
  if (rules_size > 0xffffffffu) problems->add(d.at("rules"), "more than 4 GiB of rules");

  auto u32 = [&](const char* key, uint32_t def) {
    return static_cast<uint32_t>(d.integer(key, 0, 0xffffffffll, def));
  };
  auto u8 = [&](const char* key, uint8_t def) { return static_cast<uint8_t>(d.integer(key, 0, 255, def)); };
  // A declared length differs from the real one only when the description says so.
  auto length = [&](const char* key) { return d.integer(key, 0, 0xffffffffll, -1); };
  for (int i = 1; i <= kFieldCount; ++i) {
    ProfileField f = static_cast<ProfileField>(i);
    const char* key = key_of(f);
    if (i > end_after) {
      // A value for a field past the end contradicts end_after, so it is reported instead of
      // silently dropped. With end_after "type", a given "name" is such a case.
      if (d.has(key) && f != ProfileField::kUidsLength && f != ProfileField::kRulesLength &&
          f != ProfileField::kCapsLength)
        problems->add(d.at(key), std::string("given, but the file ends after ") + key_of(static_cast<ProfileField>(end_after)));
      continue;
    }
    switch (f) {
      case ProfileField::kVersion: layout.version = u32(key, 0); break;
      case ProfileField::kEncrypt: layout.encrypt = u32(key, 0); break;
      case ProfileField::kReserved: layout.reserved = u32(key, 0); break;
      case ProfileField::kMaxproc: layout.maxproc = u32(key, 0); break;
      case ProfileField::kExecLockdown: layout.exec_lockdown = u32(key, 0); break;
      case ProfileField::kSeparateExecutables: layout.separate = u32(key, 0); break;
      case ProfileField::kBlockRoot: layout.block_root = u32(key, 0); break;
      case ProfileField::kQeltraceEnabled: layout.qeltrace = u32(key, 0); break;
      case ProfileField::kUidsLength: layout.uids_length = length("uids_length"); break;
      case ProfileField::kRulesLength: layout.rules_length = length("rules_length"); break;
      case ProfileField::kCapsLength: layout.caps_length = length("caps_length"); break;
      case ProfileField::kReservedBlock:
        // When absent, the layout keeps its own block. The text is capped at 64 digits, and the
        // decoded size must match exactly, so a shorter block is refused rather than padded.
        if (d.has(key)) {
          std::string raw;
          if (!unhex(d.text(key, 64).c_str(), &raw) || raw.size() != qel::kProfileReservedBlockSize)
            problems->add(d.at(key), "must be 64 hexadecimal digits");
          else
            layout.reserved_block = raw;
        }
        break;
      // The text may fill the field completely, leaving no NUL at its end; padded_text copes with
      // that when reading.
      case ProfileField::kShortName: layout.short_name = d.text(key, qel::kProfileShortNameSize); break;
      case ProfileField::kEnforce:
        layout.enforce = static_cast<int32_t>(d.integer(key, INT32_MIN, INT32_MAX, -1));
        break;
      case ProfileField::kAuditCmdline: layout.audit_cmdline = u8(key, 0); break;
      case ProfileField::kAuditAll: layout.audit_all = u8(key, 0); break;
      case ProfileField::kBlockOutbound: layout.block_out = u8(key, 0); break;
      case ProfileField::kBlockInbound: layout.block_in = u8(key, 0); break;
      // Defaults to 1, unlike the other byte flags, because a profile with 0 here takes no part in
      // decisions.
      case ProfileField::kEnable: layout.enable = u8(key, 1); break;
      case ProfileField::kType: layout.type = d.text(key, qel::kProfileTypeSize); break;
      case ProfileField::kCheckBlackIp: layout.black_ip = u8(key, 0); break;
      case ProfileField::kName: layout.name = d.text(key, qel::kProfileNameSize); break;
      // Nothing to take here: the three sections were filled before the loop, and the magic cannot
      // be set from a description.
      case ProfileField::kMagic:
      case ProfileField::kUids:
      case ProfileField::kRules:
      case ProfileField::kCaps:
      case ProfileField::kNone: break;
    }
  }
  if (d.has("trailing")) {
    if (!unhex(d.text("trailing", 1u << 30).c_str(), &layout.trailing))
      problems->add(d.at("trailing"), "must be hexadecimal digits");
  }
  if (d.has("truncate_at")) layout.truncate_at = d.integer("truncate_at", 0, 0xffffffffll, -1);
  *out = qeltools::write_profile(layout).bytes;
  // The bytes have been stored by now, so a false result does not mean that out is empty.
  return problems->size() == before;
}

namespace {

// Holds the library's notes back so that describe_profile can drop some before they become
// problems. Each text is copied, and ctx must point to a NoteSink.
struct NoteSink {
  std::vector<std::pair<uint64_t, std::string>> notes;
  static void note(void* ctx, uint64_t offset, const char* text) {
    static_cast<NoteSink*>(ctx)->notes.emplace_back(offset, text);
  }
};

// Text of a NUL-padded field; notes padding that holds anything but NULs.
std::string padded_text(const char* field, size_t size, uint64_t offset, Problems* problems) {
  // strnlen stops at the field's size, since a full field has no NUL. In a 4-byte field holding
  // 'a', 'b', NUL, 'x' the text is "ab" and the problem is noted at offset + 3.
  size_t n = strnlen(field, size);
  for (size_t i = n; i < size; ++i)
    if (field[i] != '\0') {
      problems->add(at_byte(offset + i), "padding after the text is not zero");
      break;
    }
  return std::string(field, n);
}

// A section's text; notes a NUL inside it, which the description cannot carry.
std::string section_text(const qel::ProfileSection& s, const char* what, Problems* problems) {
  // Without a NUL the position is npos, and the substr below then returns the whole section.
  size_t nul = s.bytes.find('\0');
  if (nul != std::string_view::npos)
    problems->add(at_byte(s.offset + nul), std::string(what) + " holds a NUL byte");
  return std::string(s.bytes.substr(0, nul));
}

}  // namespace

// Adds members in file order, so the printed JSON follows the file. All items hang under the one
// root, and deleting that frees them.
cJSON* describe_profile(std::string_view bytes, Problems* problems) {
  NoteSink sink;
  qel::ProfileNotes notes{NoteSink::note, &sink};
  qel::ProfileHeader h;
  if (!qel::read_profile_header(bytes, &h, notes)) {
    problems->add(at_byte(0), "not an image profile (wrong magic)");
    return nullptr;
  }
  // Clean means that the reader used up the whole file and no section was cut; only then may the
  // note about a missing field be dropped.
  bool clean_end = h.end == bytes.size() && !h.uids.cut && !h.rules.cut && !h.caps.cut;
  for (const auto& n : sink.notes) {
    // A file that simply ends after a whole field is what end_after says.
    if (clean_end && n.second.rfind("file ends before field", 0) == 0) continue;
    problems->add(at_byte(n.first), n.second);
  }

  cJSON* d = cJSON_CreateObject();
  int last = num(h.last_field);
  auto has = [&](ProfileField f) { return last >= num(f); };
  // A double holds every 32-bit value exactly, signed or not, so no number changes on its way
  // through JSON.
  auto number = [&](ProfileField f, double v) {
    if (has(f)) cJSON_AddNumberToObject(d, key_of(f), v);
  };
  auto text = [&](ProfileField f, const std::string& v) {
    if (has(f)) cJSON_AddStringToObject(d, key_of(f), v.c_str());
  };
  number(ProfileField::kVersion, h.version);
  number(ProfileField::kEncrypt, h.encrypt);
  number(ProfileField::kReserved, h.reserved);
  // The argument is evaluated before text() tests whether the field is present, so a NUL is noted
  // even if the member is then left out.
  text(ProfileField::kUids, section_text(h.uids, "allow_users", problems));
  number(ProfileField::kMaxproc, h.maxproc);
  // A cut rules section is walked too, so that entries the walker can still read from it are
  // described.
  if (has(ProfileField::kRules) || h.rules.cut) {
    cJSON* rules = cJSON_AddArrayToObject(d, "rules");
    qel::ProfileRuleWalker w(h.rules);
    qel::ProfileRuleEntry e;
    NoteSink walk;
    qel::ProfileNotes walk_notes{NoteSink::note, &walk};
    while (w.next(&e, walk_notes)) {
      std::string_view raw = e.path;
      // JSON members are added as C strings, so a path with a NUL would be shortened unnoticed.
      // Leaving the entry out shifts later ones: if file entry 1 is dropped, entry 2 becomes
      // "$.rules[1]".
      if (raw.find('\0') != std::string_view::npos) {
        problems->add(at_byte(e.offset + qel::kProfileRuleHead + raw.find('\0')),
                      "rule path holds a NUL byte; entry left out of the description");
        continue;
      }
      cJSON* r = cJSON_CreateObject();
      char letter = qel::rule_class_letter(e.mode);
      if (letter != 0)
        cJSON_AddStringToObject(r, "class", std::string(1, letter).c_str());
      else
        cJSON_AddNumberToObject(r, "class", e.mode);
      char kind = qel::rule_kind_of(raw);
      std::string_view path = raw, digest;
      // On a directory or pattern the marker is part of the path, so path keeps the whole raw text
      // and no sha256 member is added.
      bool split = kind == 'f' && qel::split_digest(raw, &path, &digest);
      cJSON_AddStringToObject(r, "path", std::string(path).c_str());
      if (split) cJSON_AddStringToObject(r, "sha256", std::string(digest).c_str());
      // Written only when the stored byte differs from the one the path implies, so that an odd
      // file can be rebuilt.
      if (e.kind != kind) {
        auto byte = static_cast<unsigned char>(e.kind);
        // Bytes 0x20 to 0x7e are written as a character. Others become numbers, 0xff as 255,
        // because a lone high byte is not valid UTF-8.
        if (byte >= 0x20 && byte < 0x7f)
          cJSON_AddStringToObject(r, "kind", std::string(1, e.kind).c_str());
        else
          cJSON_AddNumberToObject(r, "kind", byte);
      }
      if (e.type != 1) cJSON_AddNumberToObject(r, "type", e.type);
      if (e.audit != 1) cJSON_AddNumberToObject(r, "audit", e.audit);
      cJSON_AddItemToArray(rules, r);
    }
    // Added after the whole walk, so these offsets can be lower than ones already listed;
    // profile_read sorts before printing.
    for (const auto& n : walk.notes) problems->add(at_byte(n.first), n.second);
  }
  text(ProfileField::kCaps, section_text(h.caps, "drop_capabilities", problems));
  if (has(ProfileField::kReservedBlock)) {
    std::string_view block(reinterpret_cast<const char*>(h.reserved_block), sizeof h.reserved_block);
    // An all-zero block is omitted, which keeps ordinary descriptions short.
    if (block.find_first_not_of('\0') != std::string_view::npos)
      cJSON_AddStringToObject(d, key_of(ProfileField::kReservedBlock), hex(block).c_str());
  }
  number(ProfileField::kExecLockdown, h.exec_lockdown);
  text(ProfileField::kShortName,
       padded_text(h.short_name, sizeof h.short_name, h.field_offset[num(ProfileField::kShortName)], problems));
  number(ProfileField::kSeparateExecutables, h.separate_executables);
  number(ProfileField::kEnforce, h.enforce);
  number(ProfileField::kBlockRoot, h.block_root);
  number(ProfileField::kAuditCmdline, h.audit_cmdline);
  number(ProfileField::kAuditAll, h.audit_all);
  number(ProfileField::kQeltraceEnabled, h.qeltrace_enabled);
  number(ProfileField::kBlockOutbound, h.block_outbound);
  number(ProfileField::kBlockInbound, h.block_inbound);
  number(ProfileField::kEnable, h.enable);
  text(ProfileField::kType, padded_text(h.type, sizeof h.type, h.field_offset[num(ProfileField::kType)], problems));
  number(ProfileField::kCheckBlackIp, h.check_black_ip);
  text(ProfileField::kName, padded_text(h.name, sizeof h.name, h.field_offset[num(ProfileField::kName)], problems));
  // Records where a shorter file stopped, so that writing it back ends after the same field
  // instead of adding defaults for the rest.
  if (last < kFieldCount) cJSON_AddStringToObject(d, "end_after", key_of(h.last_field));
  if (h.end < bytes.size()) {
    // Bytes count as trailing only once the last field has been read; after an earlier stop they
    // belong to a field that could not be read.
    if (last == kFieldCount)
      cJSON_AddStringToObject(d, "trailing", hex(bytes.substr(h.end)).c_str());
    // Otherwise the header notes already said why the bytes were not read.
  }
  return d;
}

}  // namespace qelpolicy
