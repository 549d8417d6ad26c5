// SHA-256 (FIPS 180-4): the streaming interface, one-shot buffer and file
// digests, and the run-time choice between the portable compression and the
// one that uses the processor's SHA extensions.
#include <stdlib.h>
#include <string.h>

#include "qellib/digest.h"
#include "util/internal.h"

namespace qel {
namespace {

// The compression in use; null until the first digest picks one, so that
// choosing costs no start-up work and no constructor.
Sha256BlocksFn g_blocks;

Sha256BlocksFn best_blocks() {
  return sha256_cpu_has_shani() ? sha256_blocks_shani : sha256_blocks_portable;
}

// Picks the compression on first use and caches it in g_blocks, so the processor check is not
// repeated for every digest. Never returns null.
Sha256BlocksFn blocks_fn() {
  Sha256BlocksFn fn = __atomic_load_n(&g_blocks, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    // Two threads racing here pick the same function; either store is fine.
    fn = best_blocks();
    __atomic_store_n(&g_blocks, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

// As with any shift pair of this form, n must be 1 to 31; 0 would shift by 32.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// SHA-256 words are big-endian, whatever the host: 01 02 03 04 gives 0x01020304.
inline uint32_t load_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t nblocks) {
  for (; nblocks > 0; --nblocks, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    // Stretches the 16 message words to 64. Each new word reaches back at most 16 places, so the
    // loop has to run upwards.
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                    kSha256K[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The variables move down one place, last first, so that each is copied before it is
      // overwritten; e and a then take the new sums.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// Changes the choice for the whole process. SHA256_update and SHA256_final fetch the pointer once
// per call, so a call already past that point finishes with the earlier function.
bool sha256_force_impl(Sha256Impl impl) {
  Sha256BlocksFn fn = nullptr;
  switch (impl) {
    case Sha256Impl::kAuto:
      fn = best_blocks();
      break;
    case Sha256Impl::kPortable:
      fn = sha256_blocks_portable;
      break;
    case Sha256Impl::kShaNi:
      if (!sha256_cpu_has_shani()) return false;
      fn = sha256_blocks_shani;
      break;
  }
  __atomic_store_n(&g_blocks, fn, __ATOMIC_RELEASE);
  return true;
}

// Goes through blocks_fn(), so asking before the first digest also makes the choice.
Sha256Impl sha256_current_impl() {
  return blocks_fn() == sha256_blocks_shani ? Sha256Impl::kShaNi : Sha256Impl::kPortable;
}

}  // namespace qel

using namespace qel;

namespace {

void sha256_sink(void* state, const uint8_t* data, size_t len) {
  SHA256_update(static_cast<qel_sha256_ctx*>(state), data, len);
}

}  // namespace

extern "C" {

QEL_API void SHA256_init(qel_sha256_ctx* ctx) {
  ctx->datalen = 0;
  ctx->bitlen = 0;
  memcpy(ctx->state, kInitialState, sizeof ctx->state);
}

// Works on state alone: bitlen and datalen stay as they are, so a block fed here is not counted in
// the length that SHA256_final appends.
QEL_API void SHA256_transform(qel_sha256_ctx* ctx, const uint8_t data[64]) {
  blocks_fn()(ctx->state, data, 1);
}

// Between calls datalen is the number of bytes waiting in data, below 64, and bitlen counts just
// the bits already compressed. With 60 bytes waiting, 70 new ones give 4 to finish that block,
// leaving 66: one whole block and 2 bytes to keep.
QEL_API void SHA256_update(qel_sha256_ctx* ctx, const uint8_t* data, size_t len) {
  if (len == 0) return;
  Sha256BlocksFn blocks = blocks_fn();
  if (ctx->datalen > 0) {
    size_t take = 64 - ctx->datalen;
    if (take > len) take = len;
    memcpy(ctx->data + ctx->datalen, data, take);
    ctx->datalen += static_cast<uint32_t>(take);
    data += take;
    len -= take;
    if (ctx->datalen < 64) return;
    blocks(ctx->state, ctx->data, 1);
    ctx->bitlen += 512;
    ctx->datalen = 0;
  }
  // Whole blocks straight from the caller's buffer, in one call so that the
  // extension path keeps its state in registers across blocks.
  size_t whole = len / 64;
  if (whole > 0) {
    blocks(ctx->state, data, whole);
    ctx->bitlen += static_cast<uint64_t>(whole) * 512;
    data += whole * 64;
    len -= whole * 64;
  }
  // datalen is 0 here, either from the start or after the flush above, so the tail goes to the
  // front of data.
  if (len > 0) {
    memcpy(ctx->data, data, len);
    ctx->datalen = static_cast<uint32_t>(len);
  }
}

QEL_API void SHA256_final(qel_sha256_ctx* ctx, uint8_t hash[32]) {
  Sha256BlocksFn blocks = blocks_fn();
  // Bits compressed so far plus those still buffered, summed before the padding bytes go into
  // data.
  uint64_t total_bits = ctx->bitlen + static_cast<uint64_t>(ctx->datalen) * 8;
  uint32_t n = ctx->datalen;
  ctx->data[n++] = 0x80;
  // n counts the 0x80 byte too. Up to 55 buffered bytes leave room for the 8-byte length; from 56
  // on, this block is zero-filled and compressed, and the length goes into a second one.
  if (n > 56) {
    memset(ctx->data + n, 0, 64 - n);
    blocks(ctx->state, ctx->data, 1);
    n = 0;
  }
  memset(ctx->data + n, 0, 56 - n);
  // Big-endian length, lowest byte last: a 3-byte message has 24 bits, so data[63] becomes 0x18
  // and data[56] to data[62] are 0.
  for (int i = 0; i < 8; ++i) ctx->data[63 - i] = static_cast<uint8_t>(total_bits >> (8 * i));
  blocks(ctx->state, ctx->data, 1);
  for (int i = 0; i < 8; ++i) store_be32(hash + 4 * i, ctx->state[i]);
  // state still holds the finished digest, so the context needs SHA256_init before it takes
  // another message.
  ctx->bitlen = total_bits;
  ctx->datalen = 0;
}

// Empty input is refused with 1 and hash stays unwritten, whereas SHA256_file gives an empty file
// the digest of the empty message.
QEL_API int SHA256_blob(const uint8_t* data, size_t len, uint8_t hash[32]) {
  if (data == nullptr || len == 0) return 1;
  qel_sha256_ctx ctx;
  SHA256_init(&ctx);
  SHA256_update(&ctx, data, len);
  SHA256_final(&ctx, hash);
  return 0;
}

QEL_API char* SHA256_blobstr(const uint8_t* data, size_t len) {
  uint8_t hash[32];
  if (SHA256_blob(data, len, hash) != 0) return nullptr;
  return hex_lower_dup(hash, sizeof hash);
}

// The sink may have taken several chunks before a read fails; the partial state is then dropped
// and hash is not written.
QEL_API int SHA256_file(const char* path, uint8_t hash[32]) {
  qel_sha256_ctx ctx;
  SHA256_init(&ctx);
  if (read_file_chunks(path, sha256_sink, &ctx, nullptr) != FileReadStatus::kOk) return 1;
  SHA256_final(&ctx, hash);
  return 0;
}

// The caller frees the text; null means either that the file could not be hashed or that the
// allocation failed.
QEL_API char* SHA256_filestr(const char* path) {
  uint8_t hash[32];
  if (SHA256_file(path, hash) != 0) return nullptr;
  return hex_lower_dup(hash, sizeof hash);
}

}  // extern "C"
