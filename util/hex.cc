// Lower-case hexadecimal texts of digests.
#include <stdlib.h>

#include "util/internal.h"

namespace qel {

// High nibble first: byte 0x3f becomes "3f". out needs room for 2 * len + 1 characters, so 65 for
// a 32-byte digest; len 0 writes just the terminator.
void hex_lower(const uint8_t* bytes, size_t len, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  out[2 * len] = '\0';
}

char* hex_lower_dup(const uint8_t* bytes, size_t len) {
  char* out = static_cast<char*>(malloc(2 * len + 1));
  if (out == nullptr) return nullptr;
  hex_lower(bytes, len, out);
  return out;
}

}  // namespace qel
