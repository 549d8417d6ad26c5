// A bounded text builder over a caller's buffer, for code that may not
// allocate (children that share their parent's memory): a text that does not
// fit is cut and the builder reports it.
#pragma once

#include <stddef.h>
#include <string.h>

#include <string_view>

#include "audit/event_fields.h"
#include "audit/internal.h"
#include "core/internal.h"

namespace qel {

class StackText {
 public:
  StackText(char* buf, size_t size) : buf_(buf), size_(size) {
    if (size_ > 0) buf_[0] = '\0';
  }

  void raw(const char* s) {
    for (; s != nullptr && *s != '\0'; ++s) put(*s);
  }
  void number(long long v) {
    char digits[kDecimalDigits];
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    size_t n = write_decimal(digits, u);
    if (v < 0) put('-');
    for (size_t i = 0; i < n; ++i) put(digits[i]);
  }
  // A JSON string value, quoted and escaped as on every other road
  // (ill-formed UTF-8 becomes U+FFFD); null is the empty text.
  void json(const char* s) {
    put('"');
    if (s != nullptr) escaped(s);
    put('"');
  }
  // The words as one JSON string, joined by spaces and cut as a command
  // text is (audit/event_fields.h); null is the empty text.
  void json_words(char* const* words) {
    size_t total = 0;
    for (size_t i = 0; words != nullptr && words[i] != nullptr; ++i) total += (i > 0) + strlen(words[i]);
    size_t keep = total > kCommandLimit ? kCommandCut : total;
    put('"');
    for (size_t i = 0; words != nullptr && words[i] != nullptr && keep > 0; ++i) {
      if (i > 0) {
        put(' ');
        --keep;
      }
      size_t n = strnlen(words[i], keep);
      escaped(std::string_view(words[i], n));
      keep -= n;
    }
    if (total > kCommandLimit) raw("...");
    put('"');
  }
  // A member name: the first of an object goes without a comma.
  void key(const char* k) {
    if (members_++ > 0) put(',');
    json(k);
    put(':');
  }
  bool ok() const { return !cut_; }
  size_t size() const { return len_; }

  // The sink of the event walk (audit/event_fields.h).
  bool text(const char* k, const char* v) {
    key(k);
    json(v);
    return ok();
  }
  bool words(const char* k, char* const* w) {
    key(k);
    json_words(w);
    return ok();
  }
  bool number(const char* k, long long v) {
    key(k);
    number(v);
    return ok();
  }

 private:
  void escaped(std::string_view s) {
    if (cut_) return;
    long n = json_escape_into(buf_ + len_, size_ - len_, s);
    if (n < 0) {
      buf_[len_] = '\0';
      cut_ = true;
      return;
    }
    len_ += static_cast<size_t>(n);
  }
  void put(char c) {
    if (len_ + 1 >= size_) {
      cut_ = true;
      return;
    }
    buf_[len_++] = c;
    buf_[len_] = '\0';
  }
  char* buf_;
  size_t size_;
  size_t len_ = 0;
  size_t members_ = 0;
  bool cut_ = false;
};

}  // namespace qel
