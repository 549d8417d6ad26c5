// Build identification: the shape of every text, their agreement with each
// other and with the build's definitions, and the compile-time cutting.
#include <gtest/gtest.h>
#include <regex.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "qellib/digest.h"
#include "util/internal.h"

namespace {

// Matches text against an extended regular expression; on a match fills
// groups with the captured parts (group 0 is the whole match).
bool match(const char* text, const char* pattern, std::vector<std::string>* groups) {
  regex_t re;
  if (regcomp(&re, pattern, REG_EXTENDED) != 0) {
    ADD_FAILURE() << "bad pattern " << pattern;
    return false;
  }
  regmatch_t m[10];
  bool ok = regexec(&re, text, std::size(m), m, 0) == 0;
  regfree(&re);
  if (!ok) return false;
  groups->clear();
  for (size_t i = 0; i <= re.re_nsub && i < std::size(m); ++i) {
    groups->push_back(m[i].rm_so < 0 ? "" : std::string(text + m[i].rm_so, text + m[i].rm_eo));
  }
  return true;
}

TEST(Version, TextsHaveTheirShapeAndAgree) {
  const char* kFull =
      "^(([0-9]{4})\\.([0-9]+)\\.[0-9]+)\\.([0-9]+) commit ([0-9a-f]{7}) compiled "
      "([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2})$";
  std::vector<std::string> g;
  ASSERT_TRUE(match(TavikVersion(), kFull, &g)) << TavikVersion();
  ASSERT_EQ(g.size(), 7u);
  const std::string& year = g[2];
  EXPECT_EQ(TavikRelease(), g[1]);
  EXPECT_EQ(TavikMajorVersion(), year + "." + g[3]);
  EXPECT_EQ(TavikMinorVersion(), g[4]);
  EXPECT_EQ(TavikCommit(), g[5]);
  EXPECT_EQ(TavikBuildDate(), g[6]);
  EXPECT_EQ(TavikCopyright(), "Copyright (c) " + year + " Orvane");
}

TEST(Version, ComesFromTheBuildDefinitions) {
  EXPECT_EQ(std::string(TavikVersion()).substr(0, strlen(QEL_VERSION_TEXT) + 1),
            QEL_VERSION_TEXT " ");
  EXPECT_EQ(std::string(QEL_COMMIT_TEXT).substr(0, 7), TavikCommit());
  EXPECT_STREQ(TavikBuildDate(), QEL_BUILD_DATE_TEXT);
}

TEST(Version, BuildDateIsARealDate) {
  struct tm tm = {};
  const char* end = strptime(TavikBuildDate(), "%b %d %Y %H:%M:%S", &tm);
  ASSERT_NE(end, nullptr) << TavikBuildDate();
  EXPECT_EQ(*end, '\0');
  EXPECT_GE(tm.tm_year + 1900, 2000);
}

TEST(VersionCutting, FieldsOfDotSeparatedNumbers) {
  namespace v = qel::version;
  struct Case {
    const char* text;
    int first, last;
    const char* want;
  } kCases[] = {
      {"2026.10.3.12", 0, 2, "2026.10.3"},  // release: multi-digit fields keep their digits
      {"2026.10.3.12", 0, 1, "2026.10"},    // major
      {"2026.10.3.12", 3, 3, "12"},         // build number, the last field
      {"2026.10.3.12", 0, 0, "2026"},       // the year
      {"2026.1", 0, 2, "2026.1"},           // fewer fields than asked: cut short
      {"2026.1", 3, 3, ""},                 // a field that does not exist
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.text << " [" << c.first << "," << c.last << "]");
    EXPECT_STREQ(v::fields<32>(c.text, c.first, c.last).s, c.want);
  }
}

TEST(VersionCutting, RecognisesFourNumbers) {
  struct Case {
    const char* text;
    bool want;
  } kCases[] = {
      {"2026.1.0.1", true},     // the usual form
      {"2026.12.30.417", true},  // wider fields
      {"2026.1.0", false},      // three fields
      {"2026.1.0.1.5", false},  // five fields
      {"2026..0.1", false},     // an empty field
      {"2026.1.0.", false},     // trailing dot
      {"2026.1.0.1a", false},   // a letter
      {"", false},              // nothing
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qel::version::is_four_numbers(c.text), c.want);
  }
}

}  // namespace
