// The readable JSON description of an image profile, and the conversions
// between it and the binary file. A description written by profile-read and
// fed back to profile-write gives the same bytes.
//
// Keys, in the order profile-read prints them (all optional on writing):
//   version, encrypt, reserved        numbers (u32)
//   allow_users                       text, e.g. " 0 1000 " (empty: no restriction)
//   max_processes                     number
//   rules                             array of {"class": "x"|"r"|"y"|"e"|"z"|"m"|"n"|number,
//                                     "path": text, "sha256": hex (appended after "@SHA256:"),
//                                     "kind": one character, or a number for a byte that is not
//                                     printable (only when it differs from the kind the path
//                                     implies), "type", "audit" (numbers, default 1)}
//   drop_capabilities                 text, names separated by blanks
//   reserved_block                    64 hexadecimal digits (omitted when all zero)
//   exec_lockdown, short_name, separate_executables, enforce (default -1), block_root,
//   audit_process_cmdline, audit_all_processes, qeltrace_enabled,
//   block_outbound_connections, block_inbound_connections, enabled (default 1),
//   type, check_black_ip, name
//   end_after                         field name: the file ends after this field
//   trailing                          hex bytes after the last field
// Keys only for making hostile files (profile-read never prints them):
//   uids_length, rules_length, caps_length   declared lengths written instead of the real ones
//   rules[].size                              entry size written instead of the real one
//   truncate_at                               the file is cut to this many bytes
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <string_view>

#include "tools/qelpolicy/problems.h"

namespace qelpolicy {

// Builds the profile bytes of a description; false when the description has
// problems (each noted with its JSON path).
bool profile_from_description(const cJSON* desc, std::string* out, Problems* problems);

// Describes a profile file. Returns the description (caller deletes it), or
// null when the data is not a profile; notes, with byte offsets, everything
// the description cannot carry (cut sections, malformed entries, padding).
cJSON* describe_profile(std::string_view bytes, Problems* problems);

}  // namespace qelpolicy
