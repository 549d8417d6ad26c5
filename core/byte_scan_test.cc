// Looking for either of two bytes in a text of known length.
#include "core/byte_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

size_t naive(const char* text, size_t n, char a, char b) {
  for (size_t i = 0; i < n; ++i)
    if (text[i] == a || text[i] == b) return i;
  return n;
}

// Every length around the sixteen-byte steps, each byte sought at every
// offset (alone, and with a later one of the other kind), and a hit just
// past the length given, which must not count: the scan reads only n bytes.
TEST(FindEither, FirstOfTwoBytesWithinTheLength) {
  for (size_t n = 0; n <= 50; ++n) {
    for (size_t pos = 0; pos <= n; ++pos) {
      for (char first : {'*', '?'}) {
        std::string text(n + 1, 'a');
        text[n] = '*';  // past the length
        if (pos < n) text[pos] = first;
        if (pos + 3 < n) text[pos + 3] = first == '*' ? '?' : '*';
        SCOPED_TRACE("length " + std::to_string(n) + " hit at " + std::to_string(pos) + " " + first);
        EXPECT_EQ(qel::find_either(text.data(), n, '*', '?'), naive(text.data(), n, '*', '?'));
        EXPECT_EQ(qel::find_either(text.data(), n, '*', '?'), pos);
      }
    }
  }
}

// Bytes from 0x80 up compare as bytes, and a NUL inside the length is an
// ordinary byte.
TEST(FindEither, HighBytesAndNul) {
  struct Case {
    std::string text;
    char a, b;
    size_t want;
  } kCases[] = {
      {std::string(20, 'x') + "\xE9", '\xE9', '?', 20},            // high byte found in the tail step
      {std::string(5, '\0') + "?" + std::string(20, 'y'), '*', '?', 5},  // NULs are passed over
      {std::string(33, '\x80'), '\x7F', '\x81', 33},               // near misses only
      {"ab", 'b', 'a', 0},                                         // a short text, either byte
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("length " + std::to_string(c.text.size()));
    EXPECT_EQ(qel::find_either(c.text.data(), c.text.size(), c.a, c.b), c.want);
  }
}

}  // namespace
