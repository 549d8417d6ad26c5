// User database internals: the loaders with the file path as a parameter
// (the library itself always reads /etc/passwd).
#pragma once

#include "qellib/userdb.h"

namespace qel {

inline constexpr const char* kPasswdFile = "/etc/passwd";

// Adds every entry of the password file at path to the table (created when
// missing); 0 when the file was read, 1 when it could not be opened. errno
// is preserved.
int passwd_load_from(const char* path);

// The C library's entry for uid read directly from the file at path (its own
// storage), or null. errno is preserved.
struct passwd* passwd_lookup_in(const char* path, uid_t uid);

}  // namespace qel
