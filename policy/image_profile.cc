// Reader of the binary image profile. The profile comes from the agent, but
// the reader still treats it as untrusted bytes: every length and offset is
// checked against the data in 64-bit arithmetic, and what does not fit is
// dropped and noted instead of being read.
#include "policy/image_profile.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "qellib/core.h"

namespace qel {

namespace {

// Indexed by the numeric value of ProfileField, with slot 0 for no field, hence the extra entry. A
// field added to the enum needs its name at the same position.
constexpr const char* kFieldNames[kProfileFieldCount + 1] = {
    "none",
    "magic",
    "version",
    "encrypt",
    "reserved",
    "uids_length",
    "allow_users",
    "max_processes",
    "rules_length",
    "rules",
    "caps_length",
    "drop_capabilities",
    "reserved_block",
    "exec_lockdown",
    "short_name",
    "separate_executables",
    "enforce",
    "block_root",
    "audit_process_cmdline",
    "audit_all_processes",
    "qeltrace_enabled",
    "block_outbound_connections",
    "block_inbound_connections",
    "enabled",
    "type",
    "check_black_ip",
    "name",
};

// Reads the fixed fields one by one and remembers where the data ran out.
class HeaderReader {
 public:
  // Only references to the cursor and the notes are kept, so both must outlive the reader. The
  // cursor is shared, and its position after each read is where the next field starts.
  HeaderReader(ByteCursor& cursor, ProfileHeader* header, const ProfileNotes& notes)
      : c_(cursor), h_(header), notes_(notes) {}

  bool stopped() const { return stopped_; }

  // Each reader stores the field and records it as read, or notes why the
  // data ended there and stops every later read.
  void u32(ProfileField f, uint32_t* out) {
    // Taken before the read, because a successful read moves the cursor past the field. The later
    // call to done has no effect once reading has stopped.
    uint64_t at = c_.offset();
    if (!stopped_ && !c_.read_u32(out)) stop(f, at, 4);
    done(f, at);
  }
  void i32(ProfileField f, int32_t* out) {
    uint64_t at = c_.offset();
    if (!stopped_ && !c_.read_i32(out)) stop(f, at, 4);
    done(f, at);
  }
  void u8(ProfileField f, uint8_t* out) {
    uint64_t at = c_.offset();
    if (!stopped_ && !c_.read_u8(out)) stop(f, at, 1);
    done(f, at);
  }
  void fixed(ProfileField f, void* out, size_t size) {
    uint64_t at = c_.offset();
    if (!stopped_ && !c_.read_fixed(out, size)) stop(f, at, size);
    done(f, at);
  }

  // A length field followed by the section it announces.
  void section(ProfileField length_field, ProfileSection* s) {
    uint32_t len = 0;
    u32(length_field, &len);
    if (stopped_) return;
    // Relies on the enum placing each section directly after its length field: the one after
    // kUidsLength is named "allow_users" in the notes.
    ProfileField f = static_cast<ProfileField>(static_cast<int>(length_field) + 1);
    s->declared = len;
    s->offset = c_.offset();
    if (len == 0) {
      done(f, s->offset);
      return;
    }
    // Must be taken before take_upto moves the cursor. If 100 bytes are declared and 40 remain,
    // the section keeps those 40, is marked cut, and reading stops.
    uint64_t have = c_.remaining();
    s->bytes = c_.take_upto(len);
    if (have < len) {
      s->cut = true;
      notes_.add(s->offset,
                 "%s declares %" PRIu32 " bytes but only %" PRIu64
                 " remain in the file; the rest of the profile is missing",
                 kFieldNames[static_cast<int>(f)], len, have);
      // The section is not recorded as read, so last_field stays at its length field, while end
      // still moves past the partial bytes that were taken.
      stopped_ = true;
      h_->end = c_.offset();
      return;
    }
    done(f, s->offset);
  }

 private:
  void stop(ProfileField f, uint64_t at, size_t size) {
    // Tells two endings apart: no bytes left means that the file ended cleanly before the field,
    // whereas two bytes left for a four-byte field means that it ended inside it.
    stopped_ = true;
    uint64_t have = c_.remaining();
    if (have == 0)
      notes_.add(at, "file ends before field %s; it and every later field stay zero",
                 kFieldNames[static_cast<int>(f)]);
    else
      notes_.add(at,
                 "field %s needs %zu bytes but only %" PRIu64
                 " remain; it and every later field stay zero",
                 kFieldNames[static_cast<int>(f)], size, have);
  }
  // Records a field read whole (nothing once the data has run out).
  void done(ProfileField f, uint64_t at) {
    // Keeps last_field and the offsets describing only fields read whole, which later code uses to
    // tell an absent field from one that is zero.
    if (stopped_) return;
    h_->last_field = f;
    h_->field_offset[static_cast<int>(f)] = at;
    h_->end = c_.offset();
  }

  ByteCursor& c_;
  ProfileHeader* h_;
  const ProfileNotes& notes_;
  bool stopped_ = false;
};

// Copies at most size - 1 bytes of a NUL-padded field into out and terminates.
void copy_padded(char* out, size_t out_size, const char* field, size_t field_size) {
  // strnlen stays within the field even when no NUL pads it. out_size must be at least 1, or the
  // subtraction below would wrap around. A field of 8 bytes without a NUL copied into 8 bytes
  // keeps 7 of them.
  size_t n = strnlen(field, field_size);
  if (n > out_size - 1) n = out_size - 1;
  memcpy(out, field, n);
  out[n] = '\0';
}

// New NUL-terminated copy of a view (caller frees), or null for no memory.
char* copy_view(std::string_view v) {
  char* out = static_cast<char*>(malloc(v.size() + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, v.data(), v.size());
  out[v.size()] = '\0';
  return out;
}

// Drops trailing NUL bytes; false when a NUL sits inside the text, which a
// C text cannot carry without silently changing its meaning.
bool clean_text(std::string_view* v) {
  while (!v->empty() && v->back() == '\0') v->remove_suffix(1);
  return v->find('\0') == std::string_view::npos;
}

// Only space and tab separate names and ids; a newline stays part of the word around it.
bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// The count must cover only entries that are filled or still zero from calloc, since the texts of
// each are released before the array.
void free_rules(qellib_rule* rules, uint32_t n) {
  if (rules == nullptr) return;
  for (uint32_t i = 0; i < n; ++i) free_rule_texts(rules[i], nullptr, 0);
  free(rules);
}

// Reads the rule entries into the record; false only for no memory.
bool fill_rules(const ProfileSection& section, qellib_policy* p, const ProfileNotes& notes) {
  // First pass: count the entries that can be read, to size the array.
  uint32_t readable = 0;
  {
    ProfileRuleWalker w(section);
    ProfileRuleEntry e;
    // Notes without a callback stay silent, so a malformed entry met while counting is not
    // reported twice.
    ProfileNotes quiet;
    while (readable < kProfileMaxRules && w.next(&e, quiet)) ++readable;
  }
  if (readable == 0) {
    // Still walk once with notes so that a malformed first entry is reported.
    ProfileRuleWalker w(section);
    ProfileRuleEntry e;
    while (w.next(&e, notes)) {
    }
    return true;
  }
  // The size is an upper bound, as entries may still be skipped below. Zeroed entries matter too:
  // a failure halfway can release an entry whose digest was never set.
  auto* rules = static_cast<qellib_rule*>(calloc(readable, sizeof(qellib_rule)));
  if (rules == nullptr) {
    notes.add(section.offset, "failed allocate memory");
    return false;
  }
  ProfileRuleWalker w(section);
  ProfileRuleEntry e;
  uint32_t n = 0;
  // n counts kept entries, not visited ones, so a skipped entry uses no slot. When the count
  // stopped at the limit, an entry beyond it can fill the place of one that was skipped.
  while (n < readable && w.next(&e, notes)) {
    std::string_view text = e.path;
    if (!clean_text(&text)) {
      notes.add(e.offset, "rule entry holds a NUL byte inside its path; entry skipped");
      continue;
    }
    // The kind is worked out from the path text; the kind byte stored in the entry is not used.
    char kind = rule_kind_of(text);
    std::string_view path = text;
    std::string_view digest;
    // Only plain files are split. In a pattern or a directory path, a digest marker remains part
    // of the path.
    bool has_digest = kind == 'f' && split_digest(text, &path, &digest);
    if (path.empty()) {
      notes.add(e.offset, "rule entry has an empty path; entry skipped");
      continue;
    }
    qellib_rule& r = rules[n];
    r.size = e.size;
    r.kind = kind;
    r.mode = e.mode;
    r.type = e.type;
    r.audit = e.audit;
    r.path = copy_view(path);
    if (r.path == nullptr || (has_digest && (r.digest = copy_view(digest)) == nullptr)) {
      notes.add(e.offset, "failed allocate memory");
      // Counts the current entry as well, because its path may have been copied before the digest
      // failed.
      free_rules(rules, n + 1);
      return false;
    }
    ++n;
  }
  // Entries past the limit: count them so that the log says what was dropped.
  uint32_t dropped = 0;
  // Saved before the loop moves the walker, so the note points at the first entry dropped. The
  // loop also reports a malformed tail when all the readable entries have been kept; a walker that
  // already stopped on one returns false without a second note.
  uint64_t first_dropped = w.offset();
  while (w.next(&e, notes)) ++dropped;
  if (dropped > 0)
    notes.add(first_dropped, "too many rules: kept the first %" PRIu32 ", dropped %" PRIu32,
              kProfileMaxRules, dropped);

  // Every readable entry was skipped. The record keeps a null array and a zero count instead of an
  // array with nothing in it.
  if (n == 0) {
    free(rules);
    return true;
  }
  p->rules = rules;
  p->nrules = n;
  for (uint32_t i = 0; i < n; ++i) {
    const qellib_rule& r = rules[i];
    // Digests are counted only for the two classes that allow execution; a digest on another class
    // is kept in the rule but changes no counter.
    switch (r.mode) {
      case QELLIB_RULE_ALLOW_EXEC:
        ++p->n_allow_executables;
        if (r.digest != nullptr) ++p->n_executable_digests;
        break;
      case QELLIB_RULE_ALLOW_ROOT_EXEC:
        ++p->n_allow_root_executables;
        if (r.digest != nullptr) ++p->n_root_executable_digests;
        break;
      case QELLIB_RULE_BLOCK_EXEC:
        ++p->n_block_executables;
        break;
      case QELLIB_RULE_READONLY:
        ++p->n_readonly_files;
        break;
      case QELLIB_RULE_EXC_READONLY:
        ++p->n_exceptional_readonly_files;
        break;
      default:
        // Monitored classes are kept but not counted: the profile carries no
        // monitored-operation mask, so they cannot switch monitoring on.
        break;
    }
  }
  return true;
}

// Splits the capability text into names; false only for no memory.
bool fill_caps(const ProfileSection& section, qellib_policy* p, const ProfileNotes& notes) {
  std::string_view text = section.bytes;
  size_t nul = text.find('\0');
  // Padding of NUL bytes at the end is accepted silently; only a NUL followed by other bytes is
  // noted, since names are then lost.
  if (nul != std::string_view::npos) {
    std::string_view rest = profile_sub(text, nul);
    if (rest.find_first_not_of('\0') != std::string_view::npos)
      notes.add(section.offset + nul,
                "capability text holds a NUL byte; the names after it are ignored");
    text = profile_sub(text, 0, nul);
  }
  // A section cut by the end of the file may end inside a name: that piece
  // is not a name the profile gave, so it is dropped.
  if (section.cut && !text.empty() && !is_blank(text.back())) {
    size_t last = text.size();
    while (last > 0 && !is_blank(text[last - 1])) --last;
    notes.add(section.offset + last, "capability name cut by the end of the file dropped");
    text = profile_sub(text, 0, last);
  }
  // Names are gathered here first because their number is unknown until the text has been split;
  // the heap array is then made to fit exactly.
  char* names[kProfileMaxCaps];
  uint32_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) break;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // Tested only when another name has begun, so exactly kProfileMaxCaps names followed by blanks
    // cause no note.
    if (n == kProfileMaxCaps) {
      notes.add(section.offset + start,
                "more than %" PRIu32 " capability names; the rest are ignored", kProfileMaxCaps);
      break;
    }
    names[n] = copy_view(profile_sub(text, start, i - start));
    if (names[n] == nullptr) {
      notes.add(section.offset + start, "failed allocate memory");
      for (uint32_t k = 0; k < n; ++k) free(names[k]);
      return false;
    }
    ++n;
  }
  if (n == 0) return true;
  auto* arr = static_cast<char**>(calloc(n, sizeof(char*)));
  if (arr == nullptr) {
    notes.add(section.offset, "failed allocate memory");
    for (uint32_t k = 0; k < n; ++k) free(names[k]);
    return false;
  }
  // Ownership of the strings moves to the new array, so from here release_image_profile frees them
  // through the record.
  memcpy(arr, names, n * sizeof(char*));
  p->drop_capabilities = arr;
  p->ncaps = static_cast<int32_t>(n);
  return true;
}

// The permitted user ids; false only for no memory.
bool fill_users(const ProfileSection& section, qellib_policy* p, const ProfileNotes& notes) {
  std::string_view text = section.bytes;
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    notes.add(section.offset + nul, "user id text holds a NUL byte; the ids after it are ignored");
    text = profile_sub(text, 0, nul);
  }
  // For example, "1000 100" may be what is left of "1000 1001". Dropping back to the last blank
  // keeps "1000 " and leaves user 100 out.
  if (section.cut) {
    // Keep only the ids that are complete, i.e. followed by a blank: a cut
    // id would permit a user the profile never named.
    size_t last = text.size();
    while (last > 0 && !is_blank(text[last - 1])) --last;
    if (last < text.size())
      notes.add(section.offset + last, "user id cut by the end of the file dropped");
    text = profile_sub(text, 0, last);
    // If the cut removed the only id, allow_users stays null instead of becoming a text of blanks.
    if (text.find_first_not_of(" \t") == std::string_view::npos) return true;
  }
  if (text.empty()) return true;
  p->allow_users = copy_view(text);
  if (p->allow_users == nullptr) {
    notes.add(section.offset, "failed allocate memory");
    return false;
  }
  return true;
}

}  // namespace

const char* profile_field_name(ProfileField field) {
  int i = static_cast<int>(field);
  // The count itself is a valid index, as the table has one more entry than there are fields.
  if (i < 0 || i > kProfileFieldCount) return "unknown";
  return kFieldNames[i];
}

void ProfileNotes::add(uint64_t offset, const char* fmt, ...) const {
  if (note == nullptr) return;
  // Longer messages are shortened to fit by vsnprintf. The buffer lives only for the call, so a
  // callback that wants to keep the text must copy it.
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  note(ctx, offset, text);
}

// False means only that the magic did not match. A file that ends early still gives true, with the
// missing fields zero and last_field telling how far it got, so callers must look there when
// absence matters.
bool read_profile_header(std::string_view data, ProfileHeader* header, const ProfileNotes& notes) {
  *header = ProfileHeader{};
  // The size is tested first so that the comparison cannot read past a short input.
  if (data.size() < sizeof kProfileMagic || memcmp(data.data(), kProfileMagic, 4) != 0) {
    notes.add(0, "wrong file format");
    return false;
  }
  ByteCursor c(data, 0);
  std::string_view magic;
  (void)c.read_bytes(4, &magic);
  // Recorded by hand, since the field reader starts only after the magic.
  header->last_field = ProfileField::kMagic;
  header->end = 4;
  HeaderReader r(c, header, notes);
  // The order of these calls is the layout of the file, and each field starts where the previous
  // one ended. Once the data runs out the remaining calls change nothing, which is why no result
  // is checked in between.
  r.u32(ProfileField::kVersion, &header->version);
  r.u32(ProfileField::kEncrypt, &header->encrypt);
  r.u32(ProfileField::kReserved, &header->reserved);
  r.section(ProfileField::kUidsLength, &header->uids);
  r.u32(ProfileField::kMaxproc, &header->maxproc);
  r.section(ProfileField::kRulesLength, &header->rules);
  r.section(ProfileField::kCapsLength, &header->caps);
  r.fixed(ProfileField::kReservedBlock, header->reserved_block, sizeof header->reserved_block);
  r.u32(ProfileField::kExecLockdown, &header->exec_lockdown);
  r.fixed(ProfileField::kShortName, header->short_name, sizeof header->short_name);
  r.u32(ProfileField::kSeparateExecutables, &header->separate_executables);
  r.i32(ProfileField::kEnforce, &header->enforce);
  r.u32(ProfileField::kBlockRoot, &header->block_root);
  r.u8(ProfileField::kAuditCmdline, &header->audit_cmdline);
  r.u8(ProfileField::kAuditAll, &header->audit_all);
  r.u32(ProfileField::kQeltraceEnabled, &header->qeltrace_enabled);
  r.u8(ProfileField::kBlockOutbound, &header->block_outbound);
  r.u8(ProfileField::kBlockInbound, &header->block_inbound);
  r.u8(ProfileField::kEnable, &header->enable);
  r.fixed(ProfileField::kType, header->type, sizeof header->type);
  r.u8(ProfileField::kCheckBlackIp, &header->check_black_ip);
  r.fixed(ProfileField::kName, header->name, sizeof header->name);
  return true;
}

// Hands out one entry per call as a view into the section, without copying. Any malformed entry
// ends the walk for good, because the start of the next entry is known only from the size of this
// one.
bool ProfileRuleWalker::next(ProfileRuleEntry* entry, const ProfileNotes& notes) {
  if (done_ || cursor_.empty()) return false;
  uint64_t at = cursor_.offset();
  uint64_t left = cursor_.remaining();
  if (left < kProfileRuleHead) {
    done_ = true;
    notes.add(at, "%" PRIu64 " bytes at the end of the rules section are too short for an entry",
              left);
    return false;
  }
  // Reads through a copy, so the walker's own position moves only after the whole entry has been
  // accepted.
  ByteCursor head = cursor_;
  ProfileRuleEntry e;
  e.offset = at;
  uint8_t kind = 0;
  if (!head.read_u32(&e.size) || !head.read_u8(&kind) || !head.read_u8(&e.mode) ||
      !head.read_u8(&e.type) || !head.read_u8(&e.audit)) {
    done_ = true;
    return false;
  }
  e.kind = static_cast<char>(kind);
  // The size includes the head. A smaller value would make the subtraction for the path length
  // wrap around, and a size of zero would give no way forward.
  if (e.size < kProfileRuleHead) {
    done_ = true;
    notes.add(at, "rule entry size %" PRIu32 " is below %" PRIu32 "; the rest of the rules are dropped",
              e.size, kProfileRuleHead);
    return false;
  }
  // The wording of the note depends on whether the section itself was cut by the end of the file
  // or the entry disagrees with a complete section.
  if (static_cast<uint64_t>(e.size) > left) {
    done_ = true;
    notes.add(at,
              "rule entry of %" PRIu32 " bytes runs past the end of the %s (%" PRIu64
              " bytes left); the rest of the rules are dropped",
              e.size, cut_ ? "file" : "rules section", left);
    return false;
  }
  if (!head.read_bytes(static_cast<uint64_t>(e.size) - kProfileRuleHead, &e.path)) {
    done_ = true;
    return false;
  }
  cursor_ = head;
  *entry = e;
  return true;
}

char rule_kind_of(std::string_view text) {
  if (text.find_first_of("*?") != std::string_view::npos) return '*';
  if (!text.empty() && text.back() == '/') return 'd';
  return 'f';
}

// Splits at the first marker and leaves both outputs untouched when there is none, so a caller can
// preset the path to the whole text. The results are views into that text and must not outlive it.
bool split_digest(std::string_view text, std::string_view* path, std::string_view* digest) {
  size_t at = text.find(kDigestMarker);
  if (at == std::string_view::npos) return false;
  *path = profile_sub(text, 0, at);
  *digest = profile_sub(text, at + kDigestMarker.size());
  return true;
}

// Exact reverse of rule_class_code, so a new class has to be added to both. Zero stands for an
// unknown class in either direction.
char rule_class_letter(uint8_t mode) {
  switch (mode) {
    case QELLIB_RULE_ALLOW_EXEC: return 'x';
    case QELLIB_RULE_READONLY: return 'r';
    case QELLIB_RULE_ALLOW_ROOT_EXEC: return 'y';
    case QELLIB_RULE_EXC_READONLY: return 'e';
    case QELLIB_RULE_BLOCK_EXEC: return 'z';
    case QELLIB_RULE_MONITORED: return 'm';
    case QELLIB_RULE_EXC_MONITORED: return 'n';
    default: return 0;
  }
}

uint8_t rule_class_code(char letter) {
  switch (letter) {
    case 'x': return QELLIB_RULE_ALLOW_EXEC;
    case 'r': return QELLIB_RULE_READONLY;
    case 'y': return QELLIB_RULE_ALLOW_ROOT_EXEC;
    case 'e': return QELLIB_RULE_EXC_READONLY;
    case 'z': return QELLIB_RULE_BLOCK_EXEC;
    case 'm': return QELLIB_RULE_MONITORED;
    case 'n': return QELLIB_RULE_EXC_MONITORED;
    default: return 0;
  }
}

// Frees what the record owns but not the record itself. Clearing it afterwards removes the stale
// pointers and counts, so a second call finds nothing to free.
void release_image_profile(qellib_policy* p) {
  if (p == nullptr) return;
  free_rules(p->rules, p->nrules);
  if (p->drop_capabilities != nullptr) {
    for (int32_t i = 0; i < p->ncaps; ++i) free(p->drop_capabilities[i]);
    free(p->drop_capabilities);
  }
  free(p->allow_users);
  memset(p, 0, sizeof *p);
}

// The record must arrive zeroed: the rule counters are incremented rather than set, old pointers
// are overwritten without being freed, and the failure path frees whatever the record holds.
// Damaged content is dropped with a note, so past the magic check only a lack of memory makes this
// fail.
int parse_image_profile(std::string_view data, qellib_policy* p, const ProfileNotes& notes) {
  if (p == nullptr) return 1;
  ProfileHeader h;
  if (!read_profile_header(data, &h, notes)) return 1;

  // The steps that allocate come first; the plain copies after them cannot fail and need no
  // cleanup.
  if (!fill_users(h.uids, p, notes) || !fill_rules(h.rules, p, notes) ||
      !fill_caps(h.caps, p, notes)) {
    release_image_profile(p);
    return 1;
  }
  p->max_processes = h.maxproc;
  p->exec_lockdown = h.exec_lockdown;
  copy_padded(p->short_name, sizeof p->short_name, h.short_name, sizeof h.short_name);
  // A profile that ends before its last field has no name of its own, so the short name copied
  // just above is used. The comparison depends on the enum following file order.
  if (h.last_field >= ProfileField::kName)
    copy_padded(p->name, sizeof p->name, h.name, sizeof h.name);
  else
    copy_padded(p->name, sizeof p->name, p->short_name, sizeof p->short_name);
  p->separate_executables = h.separate_executables;
  p->enforce = h.enforce;
  p->block_root = h.block_root;
  p->audit_process_cmdline = h.audit_cmdline;
  p->audit_all_processes = h.audit_all;
  p->qeltrace_enabled = h.qeltrace_enabled;
  p->block_outbound_connections = h.block_outbound;
  p->block_inbound_connections = h.block_inbound;
  p->enabled = h.enable;
  copy_padded(p->type, sizeof p->type, h.type, sizeof h.type);
  p->check_black_ip = h.check_black_ip;
  return 0;
}

namespace {

void log_note(void*, uint64_t offset, const char* text) {
  qellib_debug("error: %s (image profile byte %" PRIu64 ")", text, offset);
}

}  // namespace

}  // namespace qel

// Entry point for C callers, with the parser's notes sent to the debug log. The precondition of
// parse_image_profile on a zeroed record applies here too, as the record is passed on unchanged.
QEL_API int qellib_parse_policy(const char* data, size_t size, struct qellib_policy* policy) {
  if (data == nullptr || size == 0 || policy == nullptr) {
    qellib_debug("error: error parsing policy");
    return 1;
  }
  qel::ProfileNotes notes{qel::log_note, nullptr};
  int rc = qel::parse_image_profile(std::string_view(data, size), policy, notes);
  if (rc != 0) qellib_debug("error: error parsing policy");
  return rc;
}
