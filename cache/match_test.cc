// Wildcard matchers UTLS_match and UTLS_imatch.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qellib/cache.h"

namespace {

// Runs a matcher on exact-size heap copies, so that a sanitizer build sees any
// read past the end of either text.
int run(int (*fn)(const char*, const char*), const char* text, const char* pattern) {
  char* t = strdup(text);
  char* p = strdup(pattern);
  int r = fn(t, p);
  free(t);
  free(p);
  return r;
}

struct Case {
  const char* text;
  const char* pattern;
  int want;   // UTLS_match: 0 match, 1 no match
  int iwant;  // UTLS_imatch
};

// Expected values follow the meaning of the patterns.
constexpr Case kCases[] = {
    // Basic shapes.
    {"/tmp/x", "/tmp/*", 0, 0},             // star covers the last component
    {"/tmp", "/tmp/*", 1, 1},               // the '/' before the star is missing
    {"/tmp/a/b/c", "/tmp/*", 0, 0},         // trailing star: match as soon as it is reached
    {"/tmp/", "/tmp/*", 0, 0},              // trailing star over the empty rest
    {"aaab", "*aab", 0, 0},                 // needs the restart at the end of the text
    {"", "", 0, 0},                         // empty pattern, empty text
    {"a", "", 1, 1},                        // empty pattern matches only the empty text
    {"", "*", 0, 0},                        // star matches the empty text
    {"abc", "*", 0, 0},                     // star matches everything ordinary
    {"/USR/BIN/LS", "/usr/bin/?s", 1, 0},   // case matters only to UTLS_match
    {"/usr/bin/ls", "/usr/bin/?s", 0, 0},   // '?' takes the 'l'
    // Empty text against wildcards.
    {"", "**", 0, 0},                       // stars at the end of the text are skipped
    {"", "?", 1, 1},                        // '?' needs a character
    {"", "*?", 1, 1},                       // ... even behind a star
    {"", "a", 1, 1},                        // literal against nothing
    // '?' against the end of the text.
    {"a", "?", 0, 0},                       // exactly one character
    {"ab", "?", 1, 1},                      // '?' is not a star
    {"ab", "ab?", 1, 1},                    // text ends before the '?'
    {"ac", "a?c", 1, 1},                    // '?' does not match the empty run
    {"abc", "a?c", 0, 0},                   // '?' in the middle
    {"abc", "*?", 0, 0},                    // star then one last character
    {"ab", "*?c", 1, 1},                    // restarts run out at the end of the text
    // Literal comparison.
    {"abc", "abc", 0, 0},                   // equal
    {"abd", "abc", 1, 1},                   // last character differs
    {"ab", "abc", 1, 1},                    // text is a prefix of the pattern
    {"abc", "ab", 1, 1},                    // pattern is a prefix of the text
    {"ab", "a\\?", 1, 1},                   // no escapes: '\' is a literal
    // Stars with something behind them, and restarts.
    {"aab", "*ab", 0, 0},                   // mismatch moves the pattern back to the star
    {"abab", "*ab", 0, 0},                  // last occurrence decides
    {"abcbcd", "*bc", 1, 1},                // text goes on after the last "bc"
    {"abcabd", "*abd", 0, 0},               // partial "ab" before the real one
    {"mississippi", "*issip", 1, 1},        // "issip" is not at the end
    {"mississippi", "*sip*", 0, 0},         // star, literal, trailing star
    {"mississippi", "m*iss*ppi", 0, 0},     // two stars, restart after the second
    {"xaxb", "*a*b", 0, 0},                 // two stars
    {"xaxbx", "*a*b", 1, 1},                // two stars, text goes on
    {"aa", "*a*a", 0, 0},                   // each star takes the empty run
    {"a", "*a*a", 1, 1},                    // one 'a' cannot serve twice
    {"ab", "*b*", 0, 0},                    // star at both ends
    {"ab", "a*?b", 1, 1},                   // '?' between star and literal needs a character
    {"acb", "a*?b", 0, 0},                  // ... which 'c' provides
    {"/bin/bash", "/bin/*sh", 0, 0},        // typical shell rule
    {"/bin/bashx", "/bin/*sh", 1, 1},       // anchored at the end
    {"/usr/bin/sbin/ls", "/usr/*/ls", 0, 0},  // star crosses '/'
    {"/lib/x86_64-linux-gnu/libc.so.6", "/lib/*/lib?.so.*", 0, 0},  // mixed wildcards
    // '*' and '?' inside the text: the equality test comes first.
    {"*", "*", 0, 0},                       // pattern star consumed by the text star
    {"?", "*", 0, 0},                       // '?' in the text is an ordinary character to a star
    {"a?", "a?", 0, 0},                     // '?' consumed by '?'
    {"x?y", "x*y", 0, 0},                   // '?' in the text under a star
    {"x*y", "x?y", 0, 0},                   // '*' in the text under a '?'
    {"x*y", "x*y", 0, 0},                   // literal star on both sides
    {"axb", "a*", 0, 0},                    // trailing star after a literal ...
    {"a*b", "a*", 0, 0},                    // ... not escaped by a '*' in the text
    {"*a", "*", 0, 0},                      // a text beginning with '*' still matches "*"
    {"**", "*", 0, 0},                      // same with two stars
    {"/tmp/*x", "/tmp/*", 0, 0},            // a file named with a star cannot escape a rule
    {"*x", "*x", 0, 0},                     // star met star, 'x' met 'x'
    {"**x", "*x", 0, 0},                    // the text's star is skipped by the pattern's
    {"*ax", "*x", 0, 0},                    // same, 'a' skipped too
    {"*a", "?a", 0, 0},                     // '?' takes the text's star as one character
    // Case folding (toupper) only in UTLS_imatch.
    {"AB", "a*", 1, 0},                     // first character folded before the star
    {"ab", "A?", 1, 0},                     // folded literal, then '?'
    {"ABC", "*c", 1, 0},                    // folded after a star
    {"abc", "*C", 1, 0},                    // folded in the other direction
    {"/usr/BIN/x", "/usr/*/X", 1, 0},       // folded on both sides of a star
    {"/Usr/bin/Ls", "/usr/bin/*", 1, 0},    // folded before a trailing star
    {"MiSsIsSiPpI", "m*iss*ppi", 1, 0},     // folded through both restarts
    {"a*B", "A*", 1, 0},                    // folded literal, then the star takes the rest
    {"[", "{", 1, 1},                       // only letters fold ('[' and '{' differ by 0x20)
    {"\xE9", "\xC9", 1, 1},                 // bytes from 0x80 up do not fold in the C locale
    {"\xFF\x80", "\xFF?", 0, 0},            // high bytes compare as themselves
    // A leading star: the rest after the last star must end the text.
    {"/home/u/cert.pem", "*.pem", 0, 0},    // suffix present
    {"/home/u/cert.pemx", "*.pem", 1, 1},   // suffix not at the end
    {"/home/u/CERT.PEM", "*.pem", 1, 0},    // suffix folded only by UTLS_imatch
    {"pem", "*.pem", 1, 1},                 // text shorter than the suffix
    {".pem", "*.pem", 0, 0},                // text equal to the suffix
    {"/a/x.pem", "*/?.pem", 0, 0},          // '?' inside the suffix
    {"/a/xy.pem", "*/?.pem", 1, 1},         // ... takes one character only
    {"/a/b.key", "*/a/*.key", 0, 0},        // suffix after the last star, more stars before
    {"/b/a.key", "*/a/*.key", 1, 1},        // suffix fits, the literal between the stars does not
    {"x.pem*", "*.pem", 1, 1},              // a star in the text is not the pattern's
};

TEST(UtlsMatch, FollowsTheStateMachine) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\" pattern \"" + c.pattern + "\"");
    EXPECT_EQ(run(UTLS_match, c.text, c.pattern), c.want);
    EXPECT_EQ(run(UTLS_imatch, c.text, c.pattern), c.iwant);
  }
}

TEST(UtlsMatch, LongTextsTerminate) {
  // Worst case for the restarts: a long run of one character and a pattern
  // that fails only at its very end.
  std::string text(2000, 'a');
  EXPECT_EQ(UTLS_match(text.c_str(), "*aaaab"), 1);
  EXPECT_EQ(UTLS_match(text.c_str(), "*a*a*a*a"), 0);
  text += 'b';
  EXPECT_EQ(UTLS_match(text.c_str(), "*aaaab"), 0);
  EXPECT_EQ(UTLS_imatch(text.c_str(), "*AAAAB"), 0);
}

// The meaning of a pattern, by its definition: a star takes any run
// (tried from the empty one up), '?' exactly one character, anything else
// itself (folded by toupper when fold is set).
bool defined_match(const char* t, const char* p, bool fold) {
  if (*p == '*') {
    for (const char* s = t;; ++s) {
      if (defined_match(s, p + 1, fold)) return true;
      if (*s == '\0') return false;
    }
  }
  if (*t == '\0') return *p == '\0';
  if (*p == '\0') return false;
  bool same = fold ? toupper(static_cast<unsigned char>(*t)) == toupper(static_cast<unsigned char>(*p)) : *t == *p;
  return (*p == '?' || same) && defined_match(t + 1, p + 1, fold);
}

// The matcher this library used before the linear one, kept as the other
// side of the differential test below: it restarted from the end of the
// text after each miss.
int restarting_match(const char* text, const char* pattern) {
  const char* t = text;
  const char* p = pattern;
  const char* sp = nullptr;
  const char* st = nullptr;
  for (;;) {
    const char c = *t;
    const char pc = *p;
    if (c != '\0') {
      if (pc == '*') {
        ++p;
        sp = p;
        st = t;
        if (*p == '\0') return 0;
      } else if (c == pc || pc == '?') {
        ++t;
        ++p;
      } else if (sp == nullptr) {
        return 1;
      } else {
        if (p != sp) {
          p = sp;
          if (c == *sp) ++p;
        }
        ++t;
      }
    } else {
      if (pc == '\0') return 0;
      if (pc == '*') {
        ++p;
      } else if (st == nullptr || *st == '\0') {
        return 1;
      } else {
        t = st;
        ++st;
        p = sp;
      }
    }
  }
}

std::vector<std::string> words_over(const char* alphabet, size_t longest) {
  std::vector<std::string> words{""};
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i].size() < longest)
      for (const char* a = alphabet; *a != '\0'; ++a) words.push_back(words[i] + *a);
  return words;
}

// Every pair of a text and a pattern made of the given characters, up to
// the given lengths.
void for_all_pairs(const char* text_chars, size_t text_len, const char* pattern_chars, size_t pattern_len,
                   void (*check)(const std::string&, const std::string&)) {
  std::vector<std::string> patterns = words_over(pattern_chars, pattern_len);
  for (const std::string& t : words_over(text_chars, text_len))
    for (const std::string& p : patterns) check(t, p);
}

// The matcher answers what the definition answers, for every pair; and it
// answers what the restarting matcher answered except where that one missed
// a match the definition finds (it returned to the star by one character
// only when the text's character equalled the star's follower, so a '?'
// there was lost: "b*aaa" against "*?a*?a").
TEST(UtlsMatch, EqualsTheDefinitionAndThePreviousMatcher) {
  static int missed_before;
  missed_before = 0;
  auto check = [](const std::string& t, const std::string& p) {
    int got = UTLS_match(t.c_str(), p.c_str());
    int want = defined_match(t.c_str(), p.c_str(), false) ? 0 : 1;
    ASSERT_EQ(got, want) << "text \"" << t << "\" pattern \"" << p << "\"";
    int before = restarting_match(t.c_str(), p.c_str());
    if (before != got) {
      ASSERT_TRUE(before == 1 && got == 0) << "text \"" << t << "\" pattern \"" << p << "\"";
      ++missed_before;
    }
  };
  for_all_pairs("ab*?", 5, "ab*?", 5, check);
  for_all_pairs("ab*?", 6, "a*?", 6, check);
  EXPECT_GT(missed_before, 0);  // the one known difference was met
  EXPECT_EQ(UTLS_match("b*aaa", "*?a*?a"), 0);
  for_all_pairs("aB*?", 5, "Ab*?", 5, [](const std::string& t, const std::string& p) {
    int want = defined_match(t.c_str(), p.c_str(), true) ? 0 : 1;
    ASSERT_EQ(UTLS_imatch(t.c_str(), p.c_str()), want) << "text \"" << t << "\" pattern \"" << p << "\"";
  });
}

TEST(UtlsMatch, MissingTextsDoNotMatch) {
  // Callers pass both texts; a missing one must not crash.
  EXPECT_EQ(UTLS_match(nullptr, "*"), 1);
  EXPECT_EQ(UTLS_match("a", nullptr), 1);
  EXPECT_EQ(UTLS_imatch(nullptr, "*"), 1);
  EXPECT_EQ(UTLS_imatch("a", nullptr), 1);
}

}  // namespace
