// Text helpers of the agent messages: UTF-8 checking and repair, and JSON
// string escaping into bounded buffers. Every message is one line of valid
// JSON whatever bytes a path or command holds.
#include <stdlib.h>
#include <string.h>

#include "audit/internal.h"

namespace qel {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when the
// first byte does not begin one.
size_t sequence_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < need) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < need; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return need;
}

}  // namespace

bool utf8_valid(std::string_view text) {
  while (!text.empty()) {
    size_t n = sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

char* utf8_sanitize_dup(std::string_view text) {
  // Each bad byte grows to three.
  char* out = static_cast<char*>(malloc(3 * text.size() + 1));
  if (out == nullptr) return nullptr;
  char* p = out;
  while (!text.empty()) {
    size_t n = sequence_length(text);
    if (n == 0) {
      memcpy(p, kReplacement, 3);
      p += 3;
      text.remove_prefix(1);
    } else {
      memcpy(p, text.data(), n);
      p += n;
      text.remove_prefix(n);
    }
  }
  *p = '\0';
  return out;
}

long json_escape_into(char* out, size_t size, std::string_view text) {
  if (out == nullptr || size == 0) return -1;
  static const char kHex[] = "0123456789abcdef";
  size_t w = 0;
  auto put = [&](const char* s, size_t n) {
    if (w + n >= size) return false;
    memcpy(out + w, s, n);
    w += n;
    return true;
  };
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    bool ok;
    size_t used = 1;
    if (c == '"') {
      ok = put("\\\"", 2);
    } else if (c == '\\') {
      ok = put("\\\\", 2);
    } else if (c == '\n') {
      ok = put("\\n", 2);
    } else if (c == '\r') {
      ok = put("\\r", 2);
    } else if (c == '\t') {
      ok = put("\\t", 2);
    } else if (c < 0x20 || c == 0x7F) {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      ok = put(esc, sizeof esc);
    } else if (c < 0x80) {
      ok = put(text.data(), 1);
    } else {
      used = sequence_length(text);
      if (used == 0) {
        ok = put(kReplacement, 3);
        used = 1;
      } else {
        ok = put(text.data(), used);
      }
    }
    if (!ok) {
      out[0] = '\0';
      return -1;
    }
    text.remove_prefix(used);
  }
  out[w] = '\0';
  return static_cast<long>(w);
}

char* json_escape_dup(const char* text) {
  std::string_view t = text != nullptr ? std::string_view(text) : std::string_view();
  // Six bytes is the most one input byte becomes.
  size_t size = 6 * t.size() + 1;
  char* out = static_cast<char*>(malloc(size));
  if (out == nullptr) return nullptr;
  if (json_escape_into(out, size, t) < 0) {
    free(out);
    return nullptr;
  }
  return out;
}

}  // namespace qel
