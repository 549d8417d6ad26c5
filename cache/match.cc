// Wildcard matchers of policy patterns: '*' is any run of
// characters, '?' exactly one; no classes, no escapes.
#include <ctype.h>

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
// ordinary character. A mismatch after a star moves the pattern back to the
// star without moving the text back, and only at the end of the text does the
// matcher restart one character after the remembered place.
template <typename Cmp>
int match(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return 1;
  const char* t = text;
  const char* p = pattern;
  const char* sp = nullptr;  // pattern position just after the latest star
  const char* st = nullptr;  // text position where that star was met
  for (;;) {
    const char c = *t;
    const char pc = *p;
    if (c != '\0') {
      if (pc == '*') {
        ++p;
        sp = p;
        st = t;
        if (*p == '\0') return 0;
      } else if (Cmp::same(c, pc)) {
        ++t;
        ++p;
      } else if (pc == '?') {
        ++t;
        ++p;
      } else if (sp == nullptr) {
        return 1;
      } else {
        if (p != sp) {
          p = sp;
          if (Cmp::same(c, *sp)) ++p;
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
