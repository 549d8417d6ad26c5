// Wildcard matchers of policy patterns: '*' is any run of
// characters, '?' exactly one; no classes, no escapes.
#include <ctype.h>
#include <string.h>

#include "qellib/cache.h"

namespace qel {
namespace {

struct Exact {
  static bool same(char a, char b) { return a == b; }
};

struct Fold {
  static bool same(char a, char b) {
    return toupper(static_cast<unsigned char>(a)) == toupper(static_cast<unsigned char>(b));
  }
};

// A star in the pattern is taken as a wildcard before anything else, so a
// '*' in the text (a file named "/tmp/*x") cannot use up the pattern's star
// as a literal and escape a rule such as "/tmp/*". A '?' in the text is an
// ordinary character. Only the latest star is ever returned to: whatever
// matched before it can stay as it is, since the star can take any run that
// a later choice would have needed. A miss after the star moves its start
// on by one character, so a text is scanned at most once per pattern
// character, never restarted from the end.
template <typename Cmp>
int match(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return 1;
  // A pattern that starts with a star ("*.pem") would scan the whole text
  // once per start position; whatever follows its last star has no star in
  // it, so it must match the text's last characters one for one, which
  // answers most texts at once.
  if (pattern[0] == '*') {
    const char* tail = strrchr(pattern, '*') + 1;
    size_t tn = strlen(tail);
    if (tn != 0) {
      size_t n = strlen(text);
      if (tn > n) return 1;
      const char* end = text + (n - tn);
      for (size_t i = 0; i < tn; ++i)
        if (tail[i] != '?' && !Cmp::same(end[i], tail[i])) return 1;
    }
  }
  const char* t = text;
  const char* p = pattern;
  const char* sp = nullptr;  // pattern position just after the latest star
  const char* st = nullptr;  // text position that star's run ends at
  while (*t != '\0') {
    if (*p == '*') {
      sp = ++p;
      st = t;
      if (*p == '\0') return 0;
    } else if (*p != '\0' && (*p == '?' || Cmp::same(*t, *p))) {
      ++t;
      ++p;
    } else if (sp == nullptr) {
      return 1;
    } else {
      p = sp;
      t = ++st;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0' ? 0 : 1;
}

}  // namespace
}  // namespace qel

extern "C" {

// UTLS_match returns 0 when the whole text matches pattern, 1 when not (also
// for a missing text or pattern).
QEL_API int UTLS_match(const char* text, const char* pattern) {
  return qel::match<qel::Exact>(text, pattern);
}

// UTLS_imatch is UTLS_match with letters compared by their toupper forms.
QEL_API int UTLS_imatch(const char* text, const char* pattern) {
  return qel::match<qel::Fold>(text, pattern);
}

}  // extern "C"
