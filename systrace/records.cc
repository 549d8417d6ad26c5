// The site records: the growing text the scan writes them into, and the
// parser that turns a record text (scanned or read from the store) into
// sections and sites. Nothing read from a store is trusted: every number,
// every line end and the order of the lines are checked here, and the
// instrumentation checks the rest against the loaded program.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/internal.h"
#include "systrace/internal.h"

namespace qel::trace {

bool TextBuffer::append(const char* data, size_t len) {
  if (len > cap_ - len_) {
    size_t want = cap_ < 4096 ? 4096 : cap_;
    while (want - len_ < len) {
      if (want > SIZE_MAX / 2) return false;
      want *= 2;
    }
    char* grown = static_cast<char*>(realloc(data_, want));
    if (grown == nullptr) return false;
    data_ = grown;
    cap_ = want;
  }
  if (len != 0) memcpy(data_ + len_, data, len);
  len_ += len;
  return true;
}

bool TextBuffer::append_number(uint64_t v) {
  char digits[kDecimalDigits];
  return append(digits, write_decimal(digits, v));
}

void TextBuffer::release() {
  free(data_);
  data_ = nullptr;
  len_ = cap_ = 0;
}

void RecordSet::release() {
  free(sections);
  free(sites);
  sections = nullptr;
  sites = nullptr;
  nsections = nsites = 0;
}

namespace {

// Reads a plain decimal number (digits only, no sign, no leading zero, at
// least one digit) from s; false when it is not one or overflows.
bool parse_decimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > kDecimalDigits || (s[0] == '0' && s.size() > 1)) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Splits "A:B" into two numbers, both not 0.
bool parse_pair(std::string_view s, uint64_t* a, uint64_t* b) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_decimal(s.substr(0, colon), a) && parse_decimal(s.substr(colon + 1), b) && *a != 0 &&
         *b != 0;
}

template <typename T>
bool push(T** arr, size_t* n, size_t* cap, const T& v) {
  if (*n == *cap) {
    size_t want = *cap == 0 ? 16 : *cap * 2;
    T* grown = static_cast<T*>(realloc(*arr, want * sizeof(T)));
    if (grown == nullptr) return false;
    *arr = grown;
    *cap = want;
  }
  (*arr)[(*n)++] = v;
  return true;
}

}  // namespace

int parse_records(std::string_view text, RecordSet* out, size_t* bad_line) {
  *out = RecordSet{};
  size_t cap_sections = 0, cap_sites = 0;
  size_t line_no = 0;
  bool in_section = false;
  uint64_t last_end = 0;  // end of the previous site: sites ascend and never overlap
  auto fail = [&](int rc) {
    out->release();
    if (bad_line != nullptr) *bad_line = line_no;
    return rc;
  };
  static constexpr std::string_view kSection = "section:";
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return fail(-EINVAL);  // a cut value
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    uint64_t a, b;
    if (line.substr(0, kSection.size()) == kSection) {
      if (!parse_pair(line.substr(kSection.size()), &a, &b) || b > UINT64_MAX - a) return fail(-EINVAL);
      // Sections come in address order and apart, so that sites ascend too.
      if (a < last_end) return fail(-EINVAL);
      for (size_t i = 0; i < out->nsections; ++i)
        if (a < out->sections[i].addr + out->sections[i].size) return fail(-EINVAL);
      if (!push(&out->sections, &out->nsections, &cap_sections, Section{a, b})) return fail(-ENOMEM);
      in_section = true;
      continue;
    }
    if (!parse_pair(line, &a, &b)) return fail(-EINVAL);
    if (!in_section || b < kMinSite || b > kMaxSite) return fail(-EINVAL);
    const Section* cur = &out->sections[out->nsections - 1];
    if (a < cur->addr || a - cur->addr > cur->size || b > cur->size - (a - cur->addr))
      return fail(-EINVAL);
    if (a < last_end) return fail(-EINVAL);
    if (!push(&out->sites, &out->nsites, &cap_sites, Site{a, static_cast<uint32_t>(b)}))
      return fail(-ENOMEM);
    last_end = a + b;
  }
  if (out->nsections == 0) {
    line_no = 1;  // an empty text: its first line, a section, is missing
    return fail(-EINVAL);
  }
  return 0;
}

}  // namespace qel::trace
