// Exported user database: the password file read once at start-up into a
// table keyed by user id, and a direct lookup in the file.
#pragma once

#include <pwd.h>
#include <stdint.h>

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// One password-file entry; texts are heap copies owned by the table, null
// when the entry had none.
typedef struct qellib_passwd {
  char* pw_name;
  char* pw_passwd;
  uint32_t pw_uid;
  uint32_t pw_gid;
  char* pw_gecos;
  char* pw_dir;
  char* pw_shell;
} qellib_passwd;

// Creates the table (replacing an earlier one) and loads /etc/passwd into
// it; the result of qellib_passwd_load.
QEL_API int qellib_passwd_init(void);
// Adds every entry of /etc/passwd to the table; 0 when the file was read, 1
// when it could not be opened.
QEL_API int qellib_passwd_load(void);
// Adds record (the table takes it over) under uid; 0.
QEL_API int qellib_passwd_add(uint32_t uid, qellib_passwd* record);
// The record of uid (borrowed, the oldest one added for that id), or null.
// Reads the table only: safe in a child that shares its parent's memory.
QEL_API qellib_passwd* qellib_findpwuid(uint32_t uid);
// Frees every record and the table; 0.
QEL_API int qellib_passwd_term(void);
// The C library's entry (its own storage, valid until the next such call)
// for uid read directly from /etc/passwd, or null.
QEL_API struct passwd* qellib_getpwuid(uid_t uid);

QEL_EXTERN_C_END
