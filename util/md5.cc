// MD5 (RFC 1321): streaming and one-shot digests of buffers and files. Only
// drift audit events use it, to report a second, widely known fingerprint.
#include <string.h>

#include "qellib/digest.h"
#include "util/internal.h"

namespace {

// floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Per-round left rotations, four per round group.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay within 1 to 31, because n = 0 would shift a 32-bit value by 32, which is undefined;
// kShift holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Builds the word from single bytes, so neither the host's byte order nor the alignment of p
// matters: 01 02 03 04 gives 0x04030201.
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void md5_block(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int k;
    // Each group of 16 steps has its own mixing function and goes through the 16 message words in
    // its own order: step 17 reads word (5 * 17 + 1) & 15 = 6, step 33 reads word (3 * 33 + 5) &
    // 15 = 8.
    switch (i >> 4) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        k = (5 * i + 1) & 15;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) & 15;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) & 15;
        break;
    }
    // The row is the group and the column the step modulo four, so step 18 rotates by kShift[1][2]
    // = 14. This needs the old a, hence it comes before the variables move along.
    uint32_t rotated = rotl(a + f + kT[i] + x[k], kShift[i >> 4][i & 3]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5_sink(void* state, const uint8_t* data, size_t len) {
  qel_md5_update(static_cast<qel_md5_ctx*>(state), data, len);
}

}  // namespace

using namespace qel;

extern "C" {

QEL_API void qel_md5_init(qel_md5_ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count = 0;
}

QEL_API void qel_md5_update(qel_md5_ctx* ctx, const uint8_t* data, size_t len) {
  if (len == 0) return;
  // count is the total of bytes taken so far; its low six bits double as the fill level of buffer.
  size_t used = static_cast<size_t>(ctx->count & 63);
  ctx->count += len;
  if (used > 0) {
    size_t take = 64 - used;
    if (take > len) take = len;
    memcpy(ctx->buffer + used, data, take);
    data += take;
    len -= take;
    // Still short of a block, so the bytes wait for the next call. With 60 bytes buffered, 10 new
    // ones give 4 to complete the block and leave 6 to be buffered again.
    if (used + take < 64) return;
    md5_block(ctx->state, ctx->buffer);
  }
  for (; len >= 64; len -= 64, data += 64) md5_block(ctx->state, data);
  if (len > 0) memcpy(ctx->buffer, data, len);
}

QEL_API void qel_md5_finish(qel_md5_ctx* ctx, uint8_t digest[16]) {
  // The padding below goes straight into buffer and never touches count, so the length covers
  // message bytes alone.
  uint64_t bits = ctx->count * 8;
  size_t used = static_cast<size_t>(ctx->count & 63);
  ctx->buffer[used++] = 0x80;
  // used now includes the 0x80 byte. 55 buffered bytes make it 56, which leaves room for the
  // 8-byte length; 56 make it 57, so this block is zero-filled and the length goes into another.
  if (used > 56) {
    memset(ctx->buffer + used, 0, 64 - used);
    md5_block(ctx->state, ctx->buffer);
    used = 0;
  }
  memset(ctx->buffer + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) ctx->buffer[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
  md5_block(ctx->state, ctx->buffer);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(ctx->state[i] >> (8 * j));
  }
}

QEL_API void qel_md5(const uint8_t* data, size_t len, uint8_t digest[16]) {
  qel_md5_ctx ctx;
  qel_md5_init(&ctx);
  qel_md5_update(&ctx, data, len);
  qel_md5_finish(&ctx, digest);
}

QEL_API char* qel_md5_str(const uint8_t* data, size_t len) {
  uint8_t digest[16];
  qel_md5(data, len, digest);
  return hex_lower_dup(digest, sizeof digest);
}

// Returns 1 on failure and leaves digest unwritten, even when some chunks already went through
// md5_sink.
QEL_API int qel_md5_file(const char* path, uint8_t digest[16]) {
  qel_md5_ctx ctx;
  qel_md5_init(&ctx);
  if (read_file_chunks(path, md5_sink, &ctx, nullptr) != FileReadStatus::kOk) return 1;
  qel_md5_finish(&ctx, digest);
  return 0;
}

QEL_API char* qel_md5_filestr(const char* path) {
  uint8_t digest[16];
  if (qel_md5_file(path, digest) != 0) return nullptr;
  return hex_lower_dup(digest, sizeof digest);
}

}  // extern "C"
