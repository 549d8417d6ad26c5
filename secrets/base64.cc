// Base64 with the standard alphabet and '=' padding, for the encrypted
// environment values. Decoding uses a constant table indexed by unsigned
// bytes, so there is nothing to build on first use and nothing to release.
#include <stdlib.h>
#include <string.h>

#include "secrets/internal.h"

namespace qel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of every byte: its alphabet position, 0 for '=' and for bytes
// outside the alphabet (which the format does not reject).
struct DecodeTable {
  uint8_t v[256];
};
constexpr DecodeTable make_decode_table() {
  DecodeTable t{};
  for (int i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr DecodeTable kDecode = make_decode_table();

}  // namespace
}  // namespace qel

using namespace qel;

extern "C" {

QEL_API char* BASE64_encode(const unsigned char* data, size_t len, size_t* out_len) {
  if (data == nullptr && len > 0) return nullptr;
  if (len > (SIZE_MAX - 1) / 4 * 3 - 2) return nullptr;
  size_t n = (len + 2) / 3 * 4;
  char* out = static_cast<char*>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t b = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < len) b |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < len) b |= data[i + 2];
    out[o++] = kAlphabet[(b >> 18) & 63];
    out[o++] = kAlphabet[(b >> 12) & 63];
    out[o++] = i + 1 < len ? kAlphabet[(b >> 6) & 63] : '=';
    out[o++] = i + 2 < len ? kAlphabet[b & 63] : '=';
  }
  out[o] = '\0';
  if (out_len != nullptr) *out_len = o;
  return out;
}

QEL_API unsigned char* BASE64_decode(const char* text, size_t len, size_t* out_len) {
  if ((text == nullptr && len > 0) || len % 4 != 0) return nullptr;
  size_t n = len / 4 * 3;
  if (len >= 4) {
    if (text[len - 1] == '=') --n;
    if (text[len - 2] == '=') --n;
  }
  auto* out = static_cast<unsigned char*>(malloc(len / 4 * 3 + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < len; i += 4) {
    uint32_t b = 0;
    for (size_t k = 0; k < 4; ++k) b = (b << 6) | kDecode.v[static_cast<unsigned char>(text[i + k])];
    unsigned char bytes[3] = {static_cast<unsigned char>(b >> 16), static_cast<unsigned char>(b >> 8),
                              static_cast<unsigned char>(b)};
    for (size_t k = 0; k < 3 && o < n; ++k) out[o++] = bytes[k];
  }
  out[o] = '\0';
  if (out_len != nullptr) *out_len = o;
  return out;
}

QEL_API void BASE64_cleanup(void) {}

}  // extern "C"
