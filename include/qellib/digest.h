// Exported API of the digests and build identification: SHA-256 and MD5
// primitives, file digests as lower-case hexadecimal texts, and the version
// texts of the build.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// ---- SHA-256 ----

// Streaming SHA-256 state: the partial block, how many of its bytes are used,
// the number of message bits already compressed, and the chaining state.
typedef struct qel_sha256_ctx {
  uint8_t data[64];
  uint32_t datalen;
  uint64_t bitlen;
  uint32_t state[8];
} qel_sha256_ctx;

// SHA256_init() sets ctx to the state before any byte; SHA256_update()
// hashes len more bytes of data into it; SHA256_final() writes the 32-byte
// digest of everything hashed to hash (ctx must be set again before reuse).
// None allocates or touches errno.
QEL_API void SHA256_init(qel_sha256_ctx* ctx);
QEL_API void SHA256_update(qel_sha256_ctx* ctx, const uint8_t* data, size_t len);
QEL_API void SHA256_final(qel_sha256_ctx* ctx, uint8_t hash[32]);
// Compresses one 64-byte block into ctx->state; the buffer and the counts are
// left alone.
QEL_API void SHA256_transform(qel_sha256_ctx* ctx, const uint8_t data[64]);

// SHA256_file() hashes a file's content into hash: 0, or 1 when the path is
// null, the file cannot be opened or read, or no buffer can be allocated.
QEL_API int SHA256_file(const char* path, uint8_t hash[32]);
// SHA256_blob() hashes a buffer into hash: 0, or 1 for null data or length 0.
QEL_API int SHA256_blob(const uint8_t* data, size_t len, uint8_t hash[32]);
// Digest texts (64 lower-case hex characters): new text, caller frees; null
// where the functions above return 1 or on allocation failure.
QEL_API char* SHA256_filestr(const char* path);
QEL_API char* SHA256_blobstr(const uint8_t* data, size_t len);

// ---- MD5 ----

// Streaming MD5 state: the chaining state, the number of bytes hashed so far,
// and the partial block (its fill is count % 64).
typedef struct qel_md5_ctx {
  uint32_t state[4];
  uint64_t count;
  uint8_t buffer[64];
} qel_md5_ctx;

// qel_md5() writes the 16-byte MD5 digest of len bytes of data to digest;
// allocates nothing.
QEL_API void qel_md5(const uint8_t* data, size_t len, uint8_t digest[16]);
// MD5 text of a buffer (32 lower-case hex characters): new text, caller
// frees; null only on allocation failure.
QEL_API char* qel_md5_str(const uint8_t* data, size_t len);
// qel_md5_init(), qel_md5_update() and qel_md5_finish() are the streaming
// form of qel_md5(), used as the SHA-256 functions above.
QEL_API void qel_md5_init(qel_md5_ctx* ctx);
QEL_API void qel_md5_update(qel_md5_ctx* ctx, const uint8_t* data, size_t len);
QEL_API void qel_md5_finish(qel_md5_ctx* ctx, uint8_t digest[16]);
// qel_md5_file() hashes a file's content: 0, or 1 as for SHA256_file().
QEL_API int qel_md5_file(const char* path, uint8_t digest[16]);
// MD5 text of a file: new text, caller frees; null when it cannot be hashed.
QEL_API char* qel_md5_filestr(const char* path);

// ---- file digests used by the checks and audit events ----

// qellib_file_sha256() returns the SHA-256 text of a file's content, read
// through the native table: new text, caller frees; null for a null path or
// a file that cannot be opened or read (logged, except for memory-backed
// paths under /memfd: and /dev/shm/).
QEL_API char* qellib_file_sha256(const char* path);
// qellib_file_md5() is the same for MD5; every failure is logged.
QEL_API char* qellib_file_md5(const char* path);

// ---- build identification: constant texts, never freed ----

// "<year>.<a>.<b>.<build> commit <7 hex> compiled <Mon dd yyyy hh:mm:ss>".
QEL_API const char* TavikVersion(void);
// "<year>.<a>.<b>".
QEL_API const char* TavikRelease(void);
// "<year>.<a>".
QEL_API const char* TavikMajorVersion(void);
// "<build>".
QEL_API const char* TavikMinorVersion(void);
// The 7-hex-digit commit id.
QEL_API const char* TavikCommit(void);
// "Mon dd yyyy hh:mm:ss".
QEL_API const char* TavikBuildDate(void);
// "Copyright (c) <year> Orvane".
QEL_API const char* TavikCopyright(void);

QEL_EXTERN_C_END
