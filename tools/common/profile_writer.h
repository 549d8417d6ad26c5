// The one writer of image profiles ("policy.dat"): a description of every
// field, in the form the library reads, turned into the file's bytes.
// qelpolicy's profile-write, the unit tests of the reader and the end-to-end
// tests all make their profiles here, so a change of the format is made once.
//
// Besides the fields, a description can carry what only hostile files have:
// declared lengths and entry sizes that differ from the real ones, raw bytes
// inside the rule section, an early end, trailing bytes and a cut.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "policy/image_profile.h"

namespace qeltools {

struct ProfileRuleSpec {
  uint8_t mode = 0;   // the rule's class code
  std::string path;   // written as is (a digest suffix included)
  int kind = -1;      // the kind byte; -1: the kind the path implies
  uint8_t type = 1;
  uint8_t audit = 1;
  int64_t size = -1;  // the entry size written; -1: the real one
};

struct ProfileSpec {
  uint32_t version = 1, encrypt = 0, reserved = 0;
  std::string uids;
  int64_t uids_length = -1;  // declared length; -1: the text's length
  uint32_t maxproc = 0;
  std::vector<ProfileRuleSpec> rules;
  int64_t rules_length = -1;  // declared length; -1: the entries and the tail
  std::string rules_tail;     // raw bytes after the entries, inside the section
  std::string caps;
  int64_t caps_length = -1;   // declared length; -1: the text's length
  std::string reserved_block;  // NUL-padded (or cut) to its 32 bytes
  uint32_t exec_lockdown = 0;
  std::string short_name;  // NUL-padded (or cut) to 32 bytes
  uint32_t separate = 0;
  int32_t enforce = -1;
  uint32_t block_root = 0;
  uint8_t audit_cmdline = 0, audit_all = 0;
  uint32_t qeltrace = 0;
  uint8_t block_out = 0, block_in = 0, enable = 1;
  std::string type;  // NUL-padded (or cut) to 32 bytes
  uint8_t black_ip = 0;
  std::string name;  // NUL-padded (or cut) to 512 bytes
  qel::ProfileField end_after = qel::ProfileField::kName;  // the file ends after this field
  std::string trailing;     // bytes after the last field written
  int64_t truncate_at = -1;  // the file is cut to this many bytes; -1: not cut
};

struct ProfileBytes {
  std::string bytes;
  // Offset just after each field, by field number (0 for fields not written).
  size_t end_of[qel::kProfileFieldCount + 1] = {};
  std::vector<size_t> rule_end;  // offset just after each rule entry
};

// write_profile() returns the bytes of the profile `layout` describes, with
// the offsets of its fields and entries. Pure: no I/O, no errno.
ProfileBytes write_profile(const ProfileSpec& layout);

// The bytes of one rule entry of `rule`.
std::string write_profile_rule(const ProfileRuleSpec& rule);

// A profile without rules, enabled as asked, of the given name (as both its
// short and its full name) and type "security.profile".
ProfileSpec simple_profile_spec(const std::string& name, int32_t enforce = 1, uint8_t enable = 1);

}  // namespace qeltools
