// Exported API of the secrets subsystem: the secret store built from the
// runtime directory's secrets, the substitution of secret references into the
// environment, and the encrypted environment values with their Base64 text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qellib/cache.h"
#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// One secret: a file of the secrets directory. Every text is owned by the
// record except member_name, which points into multivalue_name.
typedef struct qellib_secret {
  char* name;             // percent-decoded file name, the key of the store
  char* path;             // directory and undecoded file name
  char* value;            // whole file content, terminated
  uint32_t inode;         // low 32 bits of the inode number
  uint64_t size;          // file size
  int64_t mtime;          // seconds of the last modification
  char* multivalue_name;  // name up to its last '.', or null without a '.'
  char* member_name;      // after that '.', inside multivalue_name; or null
} qellib_secret;

// Builds the store from /.orvane/secrets; 0 (a missing directory gives an
// empty store).
QEL_API int qellib_secrets_init(void);
// Frees every record and the store; 0.
QEL_API int qellib_secrets_term(void);
// Number of records the last init added.
QEL_API int qellib_secrets_count(void);
// Rewrites every environment entry that refers to a secret (NAME={token}).
QEL_API void qellib_load_secrets(void);

// New record for file_name of the secrets directory, with path, decoded name
// and the multi-value split, value empty; null when the name cannot be a
// secret (its decoded form holds a NUL byte) or there is no memory.
QEL_API qellib_secret* qellib_init_secret(const char* file_name);
// Splits the record's name at its last '.' into multivalue and member name;
// 0, or -1 when there is no memory (a name without '.' leaves both null).
QEL_API int qellib_assign_multivalue(qellib_secret* secret);

// New copy of entry when it contains "={" (caller frees), else null.
QEL_API char* qellib_copy_envvar_if_secret(const char* entry);
// Cuts the writable copy into variable name and token: returns the token
// inside the copy, or null when the copy has no "={...}" reference.
QEL_API char* qellib_fetch_secret_token(char* copy);
// New copy of the value of the secret named token (caller frees), or null.
QEL_API char* qellib_secrets_find_single_value(const char* token);
// New list of copied records whose multivalue name is token (free it with
// qellib_secret_multivalue_free), or null when there is none.
QEL_API LIST_node* qellib_secrets_find_multi_value(const char* token);
QEL_API void qellib_secret_multivalue_free(LIST_node* list);
// New text "NAME_member" for the node's record (caller frees), or null.
QEL_API char* qellib_build_multivalue_env_name(const char* name, LIST_node* node);
// The value of the node's record (borrowed), or null.
QEL_API const char* qellib_get_secret_value_from_data(LIST_node* node);
// Builds "NAME=value", hands it to putenv and returns it (it then belongs to
// the environment), or null on failure; the token is only for the log.
QEL_API char* qellib_put_secret_env_var(const char* name, const char* token, const char* value);
// The secret-store mutex.
QEL_API void qellib_lock2(void);
QEL_API void qellib_unlock2(void);

// XORs len bytes of data with the keystream of key, in place (its own
// inverse): 0, or -1 when the key is empty or the keystream lengths of the
// deployment are not configured.
QEL_API int ENC_scramble(unsigned char* data, uint32_t len, const char* key);
// The deployment's default key (borrowed), or an empty text when the
// settings file holds none.
QEL_API const char* ENC_defaultkey(void);
// New terminated Base64 text of data (caller frees), length in *out_len; or null.
QEL_API char* BASE64_encode(const unsigned char* data, size_t len, size_t* out_len);
// New buffer with the bytes of text (caller frees, terminated after
// *out_len bytes); null when len is not a multiple of 4 or no memory.
QEL_API unsigned char* BASE64_decode(const char* text, size_t len, size_t* out_len);
// Nothing to release: the decoding table is constant. Kept for callers.
QEL_API void BASE64_cleanup(void);

QEL_EXTERN_C_END
