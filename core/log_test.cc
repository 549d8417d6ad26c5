// Text utilities of the diagnostic log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "qellib/core.h"

namespace {

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

std::string str(const Text& t) { return t ? std::string(t.get()) : std::string("<null>"); }

TEST(ArgvToString, JoinsWithSingleBlanks) {
  struct Case {
    std::vector<const char*> argv;  // without the terminating null
    const char* want;               // "<null>" for a null result
  } kCases[] = {
      {{"ls", "-l", "/tmp"}, "ls -l /tmp"},  // one blank between, none at the end
      {{}, "<null>"},                        // empty vector
      {{""}, ""},                            // one empty element: empty text
      {{"a", "", "b"}, "a  b"},              // empty middle element keeps both blanks
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    std::vector<char*> v;
    for (const char* a : c.argv) v.push_back(const_cast<char*>(a));
    v.push_back(nullptr);
    EXPECT_EQ(str(Text(qellib_argv_to_string(v.data()))), c.want);
  }
  EXPECT_EQ(qellib_argv_to_string(nullptr), nullptr);
}

TEST(StringEncode, PercentEncodesAllButUnreserved) {
  struct Case {
    const char* in;
    const char* want;
  } kCases[] = {
      {"a b", "a%20b"},          // blank
      {"/usr/bin", "%2Fusr%2Fbin"},  // slash
      {"Az09-_.~", "Az09-_.~"},  // unreserved kept
      {"\xC3\xA9", "%C3%A9"},    // high bytes, upper-case hex
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(str(Text(qellib_string_encode(c.in))), c.want);
  }
  EXPECT_EQ(qellib_string_encode(nullptr), nullptr);
}

TEST(ReplaceStr, ReplacesFirstOccurrenceOnly) {
  struct Case {
    const char* text;
    const char* needle;
    const char* repl;
    const char* want;
  } kCases[] = {
      {"abcabc", "b", "XY", "aXYcabc"},  // first occurrence only
      {"abc", "abc", "", ""},            // whole text removed
      {"abc", "c", "defg", "abdefg"},    // at the end, longer replacement
      {"abc", "x", "y", "<null>"},       // needle absent
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(str(Text(qellib_replace_str(c.text, c.needle, c.repl))), c.want);
  }
}

TEST(TimeRfc3339, FormatsUtcAndSurvivesOutOfRange) {
  EXPECT_EQ(str(Text(qellib_time_rfc3339(0))), "1970-01-01T00:00:00.000000000Z");
  EXPECT_EQ(str(Text(qellib_time_rfc3339(951782400))), "2000-02-29T00:00:00.000000000Z");
  // Far beyond what the calendar conversion represents: a text, not garbage.
  Text far(qellib_time_rfc3339(static_cast<time_t>(0x7fffffffffffffffLL)));
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(std::string(far.get()).back(), 'Z');
}

TEST(Timems, TracksTheWallClock) {
  uint64_t ms = qellib_timems();
  uint64_t now = static_cast<uint64_t>(time(nullptr)) * 1000u;
  EXPECT_LE(ms > now ? ms - now : now - ms, 2000u);
}

}  // namespace
