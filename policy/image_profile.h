// The binary image profile ("policy.dat"): a bounds-checked byte cursor, the
// raw header and rule-entry readers, and the parser that turns a whole profile
// into one policy record. Everything here is a pure function over bytes: no
// I/O, no globals; findings go to a caller-supplied note sink.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "policy/model.h"
#include "qellib/policy.h"  // qellib_parse_policy, the exported wrapper

namespace qel {

inline constexpr char kProfileMagic[4] = {'@', 'Q', 'E', 'L'};
inline constexpr uint32_t kProfileMaxRules = 100;  // room in a profile's rule array
inline constexpr uint32_t kProfileMaxCaps = 50;    // room for capability names
inline constexpr uint32_t kProfileRuleHead = 8;    // size, kind, mode, type, audit
inline constexpr size_t kProfileShortNameSize = 32;
inline constexpr size_t kProfileTypeSize = 32;
inline constexpr size_t kProfileNameSize = 512;
inline constexpr size_t kProfileReservedBlockSize = 32;
inline constexpr std::string_view kDigestMarker = "@SHA256:";

// The fields of a profile in file order (the value is the field's number).
enum class ProfileField : uint8_t {
  kNone = 0,
  kMagic,
  kVersion,
  kEncrypt,
  kReserved,
  kUidsLength,
  kUids,
  kMaxproc,
  kRulesLength,
  kRules,
  kCapsLength,
  kCaps,
  kReservedBlock,
  kExecLockdown,
  kShortName,
  kSeparateExecutables,
  kEnforce,
  kBlockRoot,
  kAuditCmdline,
  kAuditAll,
  kQeltraceEnabled,
  kBlockOutbound,
  kBlockInbound,
  kEnable,
  kType,
  kCheckBlackIp,
  kName,
};
inline constexpr int kProfileFieldCount = 26;

// Name of a field as the profile description spells it (borrowed, static).
const char* profile_field_name(ProfileField field);

// Sink for the reader's findings: the byte offset a finding concerns and a
// text describing it. A null note function drops every finding.
struct ProfileNotes {
  void (*note)(void* ctx, uint64_t offset, const char* text) = nullptr;
  void* ctx = nullptr;

  // Formats one finding (cut to 255 characters) and hands it to the sink.
  void add(uint64_t offset, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
};

// Part of a view from pos, at most n bytes, clamped to the view. (substr
// would throw for a position past the end, and so bring the C++ runtime's
// exception support into the library.)
inline std::string_view profile_sub(std::string_view v, size_t pos, size_t n = std::string_view::npos) {
  if (pos > v.size()) pos = v.size();
  size_t rest = v.size() - pos;
  return std::string_view(v.data() + pos, n < rest ? n : rest);
}

// A read-only cursor over a byte buffer. Every read either succeeds whole and
// advances, or fails and leaves the position where it was. Offsets are
// absolute positions in the original buffer.
class ByteCursor {
 public:
  ByteCursor(std::string_view data, uint64_t base) : data_(data), base_(base) {}

  uint64_t offset() const { return base_ + pos_; }
  uint64_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }

  [[nodiscard]] bool read_bytes(uint64_t n, std::string_view* out) {
    if (n > remaining()) return false;
    *out = profile_sub(data_, pos_, n);
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool read_u8(uint8_t* out) {
    std::string_view b;
    if (!read_bytes(1, &b)) return false;
    *out = static_cast<uint8_t>(b[0]);
    return true;
  }
  [[nodiscard]] bool read_u32(uint32_t* out) {
    std::string_view b;
    if (!read_bytes(4, &b)) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    *out = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return true;
  }
  [[nodiscard]] bool read_i32(int32_t* out) {
    uint32_t v;
    if (!read_u32(&v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
  }
  // Reads exactly size bytes into buf.
  [[nodiscard]] bool read_fixed(void* buf, size_t size) {
    std::string_view b;
    if (!read_bytes(size, &b)) return false;
    memcpy(buf, b.data(), size);
    return true;
  }
  // Takes what is left of the buffer, at most n bytes.
  std::string_view take_upto(uint64_t n) {
    uint64_t k = n < remaining() ? n : remaining();
    std::string_view out = profile_sub(data_, pos_, k);
    pos_ += k;
    return out;
  }

 private:
  std::string_view data_;
  uint64_t base_;
  uint64_t pos_ = 0;
};

// A variable-length section of the header: the bytes present in the file
// (cut short when the declared length runs past the end of the data).
struct ProfileSection {
  std::string_view bytes;
  uint64_t offset = 0;    // where the section's bytes begin
  uint32_t declared = 0;  // the length the file declares
  bool cut = false;       // declared > bytes present
};

// Raw header of a profile, fields 1 to 26 (the sections borrow the data).
struct ProfileHeader {
  uint32_t version = 0;
  uint32_t encrypt = 0;
  uint32_t reserved = 0;
  ProfileSection uids;
  uint32_t maxproc = 0;
  ProfileSection rules;
  ProfileSection caps;
  uint8_t reserved_block[kProfileReservedBlockSize] = {};
  uint32_t exec_lockdown = 0;
  char short_name[kProfileShortNameSize] = {};  // raw, may lack a terminator
  uint32_t separate_executables = 0;
  int32_t enforce = 0;
  uint32_t block_root = 0;
  uint8_t audit_cmdline = 0;
  uint8_t audit_all = 0;
  uint32_t qeltrace_enabled = 0;
  uint8_t block_outbound = 0;
  uint8_t block_inbound = 0;
  uint8_t enable = 0;
  char type[kProfileTypeSize] = {};  // raw, may lack a terminator
  uint8_t check_black_ip = 0;
  char name[kProfileNameSize] = {};  // raw, may lack a terminator
  ProfileField last_field = ProfileField::kNone;  // last field read whole
  uint64_t field_offset[kProfileFieldCount + 1] = {};  // where each field read begins
  uint64_t end = 0;  // offset just after the last byte the header covers
};

// Reads the header of a profile. Fields that start at or beyond the end of
// the data, or do not fit whole, are not read and keep zero; a section whose
// declared length runs past the end keeps the bytes present and ends the
// header. Returns false only when the data does not begin with the magic.
[[nodiscard]] bool read_profile_header(std::string_view data, ProfileHeader* header,
                                       const ProfileNotes& notes);

// One rule entry as it stands in the file (the path borrows the data).
struct ProfileRuleEntry {
  uint64_t offset = 0;  // of the entry's first byte
  uint32_t size = 0;
  char kind = 0;
  uint8_t mode = 0;
  uint8_t type = 0;
  uint8_t audit = 0;
  std::string_view path;  // size - 8 raw bytes
};

// Walks the entries of a rules section in order.
class ProfileRuleWalker {
 public:
  explicit ProfileRuleWalker(const ProfileSection& rules)
      : cursor_(rules.bytes, rules.offset), cut_(rules.cut) {}

  // Reads the next whole entry; false at the end of the section or at an
  // entry that cannot be read (a size below 8, or an entry running past the
  // section or the file), which is noted and ends the walk.
  [[nodiscard]] bool next(ProfileRuleEntry* entry, const ProfileNotes& notes);
  uint64_t offset() const { return cursor_.offset(); }

 private:
  ByteCursor cursor_;
  bool cut_;
  bool done_ = false;
};

// Kind of a rule text: '*' when it holds '*' or '?', else 'd' when it ends
// with '/', else 'f'.
char rule_kind_of(std::string_view text);

// Splits "PATH@SHA256:DIGEST" at the first marker; false (outputs untouched)
// when the text has no marker. Only plain file paths carry a digest.
bool split_digest(std::string_view text, std::string_view* path, std::string_view* digest);

// Letter of a rule class ('x', 'r', 'y', 'e', 'z', 'm', 'n'), or 0 for an
// unknown code; and the code of a letter, or 0.
char rule_class_letter(uint8_t mode);
uint8_t rule_class_code(char letter);

// Parses a whole profile into a zero-filled record: the permitted users, the
// process limit, the rules, the capability names and the switches. What does
// not fit the data or the record's limits is dropped and noted. Returns 0 on
// success and 1 on failure (no magic, or no memory), in which case the record
// is left zero-filled. On success the record owns every text it holds.
int parse_image_profile(std::string_view data, qellib_policy* policy, const ProfileNotes& notes);

// Frees what parse_image_profile put into a record and zeroes the record.
void release_image_profile(qellib_policy* policy);

}  // namespace qel
