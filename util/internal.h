// What the digest and version code shares inside the library, and the hooks
// that let tests and benchmarks pick a SHA-256 implementation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace qel {

// ---- SHA-256 block compression ----

// Round constants: the first 32 bits of the fractional parts of the cube
// roots of the first 64 primes.
alignas(16) inline constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5,
    0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
    0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3,
    0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5,
    0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Compresses nblocks consecutive 64-byte blocks into state.
using Sha256BlocksFn = void (*)(uint32_t state[8], const uint8_t* data, size_t nblocks);

// Plain C++ compression, for every processor.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t nblocks);
// Compression with the SHA extensions; only call it when sha256_cpu_has_shani().
void sha256_blocks_shani(uint32_t state[8], const uint8_t* data, size_t nblocks);
// True when the processor reports the SHA extensions and SSE4.1 (CPUID).
bool sha256_cpu_has_shani();

enum class Sha256Impl { kAuto, kPortable, kShaNi };

// Makes every later SHA-256 use the given implementation (kAuto: the best the
// processor offers). Returns false, changing nothing, when kShaNi is asked on
// a processor without the extensions.
bool sha256_force_impl(Sha256Impl impl);
// The implementation SHA-256 currently uses (never kAuto).
Sha256Impl sha256_current_impl();

// ---- hex texts ----

// Writes 2 * len lower-case hex characters and a terminator into out.
void hex_lower(const uint8_t* bytes, size_t len, char* out);
// New malloc'ed lower-case hex text of bytes, or null when allocation fails.
char* hex_lower_dup(const uint8_t* bytes, size_t len);

// ---- file reading ----

// Size of the chunks in which files are read and hashed.
inline constexpr size_t kDigestChunk = 32768;

enum class FileReadStatus { kOk, kNullPath, kOpenFailed, kNoMemory, kReadFailed };

// Receives each chunk of the file in order.
using ChunkSink = void (*)(void* state, const uint8_t* data, size_t len);

// Opens path through the native open (O_NONBLOCK, so a FIFO never waits for
// a writer) and hands the whole content of a regular file to sink in chunks
// of kDigestChunk bytes; anything but a regular file is kReadFailed. The
// chunk buffer is wiped before it is freed. On kOpenFailed or kReadFailed,
// *err (when given) is the errno of the failed call.
FileReadStatus read_file_chunks(const char* path, ChunkSink sink, void* state, int* err);

// ---- version texts ----

// Helpers that cut the build identification into its parts at compile time.
namespace version {

// A fixed-size text built in a constant expression.
template <size_t N>
struct FixedText {
  char s[N];
};

constexpr size_t text_len(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for exactly four dot-separated, non-empty decimal numbers.
constexpr bool is_four_numbers(std::string_view v) {
  int fields = 1;
  bool digit_seen = false;
  for (char c : v) {
    if (c == '.') {
      if (!digit_seen) return false;
      ++fields;
      digit_seen = false;
    } else if (is_digit(c)) {
      digit_seen = true;
    } else {
      return false;
    }
  }
  return fields == 4 && digit_seen;
}

// Offset of the start of field `index` (0-based) of a dot-separated text, or
// the text's length when it has fewer fields.
constexpr size_t field_start(std::string_view v, int index) {
  size_t at = 0;
  for (int i = 0; i < index; ++i) {
    size_t dot = v.find('.', at);
    if (dot == std::string_view::npos) return v.size();
    at = dot + 1;
  }
  return at;
}

// Offset just past field `index`: the dot that ends it, or the text's length.
constexpr size_t field_end(std::string_view v, int index) {
  size_t from = field_start(v, index);
  size_t dot = v.find('.', from);
  return dot == std::string_view::npos ? v.size() : dot;
}

// The dot-separated fields first..last (0-based, inclusive) of v with the
// dots between them (cut short when v has fewer fields).
template <size_t N>
constexpr FixedText<N> fields(std::string_view v, int first, int last) {
  FixedText<N> out{};
  size_t from = field_start(v, first);
  size_t to = field_end(v, last);
  size_t n = 0;
  for (size_t i = from; i < to && n + 1 < N; ++i) out.s[n++] = v[i];
  out.s[n] = '\0';
  return out;
}

// The first `count` characters of v.
template <size_t N>
constexpr FixedText<N> head(std::string_view v, size_t count) {
  FixedText<N> out{};
  size_t n = 0;
  for (; n < count && n < v.size() && n + 1 < N; ++n) out.s[n] = v[n];
  out.s[n] = '\0';
  return out;
}

}  // namespace version

}  // namespace qel
