// The bounded text builder that the connection interposers use instead of
// snprintf: the same text while it fits, an empty text and false once not.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "core/internal.h"

namespace {

using qel::BoundedText;

TEST(BoundedText, BuildsWhatFitsAndEmptiesWhatDoesNot) {
  struct Case {
    const char* why;
    size_t size;       // of the buffer, terminator included
    const char* want;  // the text, "" when it did not fit
    bool ok;
  } kCases[] = {
      {"room to spare", 64, "10.0.0.1$0.0.0.0:8080", true},
      {"exactly the text and its terminator", 22, "10.0.0.1$0.0.0.0:8080", true},
      {"one byte short: cut in the last number", 21, "", false},
      {"cut in the first piece", 4, "", false},
      {"room for the terminator only", 1, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::string buf(c.size, 'x');
    bool ok = BoundedText(buf.data(), c.size).add("10.0.0.1").add('$').add("0.0.0.0").add(':').add_decimal(8080).ok();
    EXPECT_EQ(ok, c.ok);
    EXPECT_STREQ(buf.c_str(), c.want);
  }
  // A piece that would fit after one that did not leaves the text empty:
  // a key cut in its middle must not come back as a shorter key.
  char cut[8];
  EXPECT_FALSE(BoundedText(cut, sizeof cut).add("10.0.0.1").add('$').add("1").ok());
  EXPECT_STREQ(cut, "");
  // A zero-sized buffer is never written.
  char untouched = 'x';
  EXPECT_FALSE(BoundedText(&untouched, 0).add("a").ok());
  EXPECT_EQ(untouched, 'x');
}

TEST(BoundedText, DecimalsAtTheEdges) {
  struct Case {
    uint64_t v;
    const char* want;
  } kCases[] = {
      {0, "0"},  // a single digit, not an empty text
      {7, "7"},
      {10, "10"},  // a trailing zero kept
      {65535, "65535"},
      {UINT64_MAX, "18446744073709551615"},  // the longest
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    char buf[32];
    ASSERT_TRUE(BoundedText(buf, sizeof buf).add_decimal(c.v).ok());
    EXPECT_STREQ(buf, c.want);
  }
}

}  // namespace
