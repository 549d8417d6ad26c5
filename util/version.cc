// Build identification texts. They are cut from the build's version, commit
// and date at compile time, so they live in read-only data and need no
// start-up work.
#include <initializer_list>

#include "qellib/digest.h"
#include "util/internal.h"

#ifndef QEL_VERSION_TEXT
#error "QEL_VERSION_TEXT must name the build version, e.g. 2026.1.0.1"
#endif
#ifndef QEL_COMMIT_TEXT
#error "QEL_COMMIT_TEXT must name the commit the build comes from"
#endif
#ifndef QEL_BUILD_DATE_TEXT
#error "QEL_BUILD_DATE_TEXT must give the build date as \"Mon dd yyyy hh:mm:ss\""
#endif

namespace qel {
namespace {

using version::FixedText;

constexpr std::string_view kVersion = QEL_VERSION_TEXT;
constexpr std::string_view kCommitIn = QEL_COMMIT_TEXT;
constexpr size_t kCommitLen = 7;

// Only the first seven characters are examined, so a longer id passes whatever follows them. The
// length test comes first to keep c[i] in range.
constexpr bool is_commit(std::string_view c) {
  if (c.size() < kCommitLen) return false;
  for (size_t i = 0; i < kCommitLen; ++i) {
    if (!version::is_hex(c[i])) return false;
  }
  return true;
}

// "Mon dd yyyy hh:mm:ss" (the day may be space-padded).
constexpr bool is_build_date(std::string_view d) {
  // 3+1+2+1+4+1+8 characters; the exact length also keeps kShape[i] in range below.
  if (d.size() != 20) return false;
  constexpr std::string_view kShape = "Aaa dd dddd dd:dd:dd";
  for (size_t i = 0; i < d.size(); ++i) {
    char want = kShape[i];
    char c = d[i];
    // Index 4 is the tens digit of the day, so "Jan  5 2026 09:08:07" passes. Only the shape is
    // tested: a day of 99 would pass too.
    bool ok = want == 'd'   ? version::is_digit(c) || (i == 4 && c == ' ')
              : want == 'A' ? c >= 'A' && c <= 'Z'
              : want == 'a' ? c >= 'a' && c <= 'z'
                            : c == want;
    if (!ok) return false;
  }
  return true;
}

static_assert(version::is_four_numbers(kVersion),
              "the build version must be four dot-separated numbers");
static_assert(is_commit(kCommitIn), "the commit id must start with 7 hexadecimal digits");
static_assert(is_build_date(QEL_BUILD_DATE_TEXT), "the build date must read Mon dd yyyy hh:mm:ss");

// Counts the terminating NUL, so a buffer of this size holds any run of fields cut from the
// version.
constexpr size_t kVersionSize = sizeof(QEL_VERSION_TEXT);

// A longer id from git (it lengthens short ids to keep them unique) is cut to
// the seven digits the version text promises.
constexpr FixedText<kCommitLen + 1> kCommit = version::head<kCommitLen + 1>(kCommitIn, kCommitLen);
// With version "2026.1.0.1" the four cuts give "2026.1.0", "2026.1", "1" and "2026".
constexpr FixedText<kVersionSize> kRelease = version::fields<kVersionSize>(kVersion, 0, 2);
constexpr FixedText<kVersionSize> kMajor = version::fields<kVersionSize>(kVersion, 0, 1);
constexpr FixedText<kVersionSize> kMinor = version::fields<kVersionSize>(kVersion, 3, 3);
constexpr FixedText<kVersionSize> kYear = version::fields<kVersionSize>(kVersion, 0, 0);

// Joins constant texts into one.
template <size_t N>
constexpr FixedText<N> join(std::initializer_list<std::string_view> parts) {
  FixedText<N> out{};
  size_t n = 0;
  for (std::string_view p : parts) {
    for (char c : p) {
      // The last byte is reserved for the NUL. Text that doesn't fit is dropped without an error,
      // so N must be computed to match the parts: "abc" with N = 3 becomes "ab".
      if (n + 1 < N) out.s[n++] = c;
    }
  }
  out.s[n] = '\0';
  return out;
}

constexpr std::string_view kCommitPart{kCommit.s, kCommitLen};
// The buffer is sized for the whole version, so the year's real length has to be measured.
constexpr std::string_view kYearPart{kYear.s, version::text_len(kYear.s)};

// Each "- 1" drops a literal's NUL; the date keeps its own, which pays for the terminator. For
// "2026.1.0.1": 10 + 8 + 7 + 10 + 21 = 56.
constexpr size_t kFullSize = kVersion.size() + sizeof(" commit ") - 1 + kCommitLen +
                             sizeof(" compiled ") - 1 + sizeof(QEL_BUILD_DATE_TEXT);
constexpr FixedText<kFullSize> kFull =
    join<kFullSize>({kVersion, " commit ", kCommitPart, " compiled ", QEL_BUILD_DATE_TEXT});

constexpr std::string_view kMaker = "Orvane";
// An upper bound: kVersionSize stands in for the year's length and includes the terminator.
constexpr size_t kCopyrightSize = sizeof("Copyright (c) ") - 1 + kVersionSize + 1 + kMaker.size();
constexpr FixedText<kCopyrightSize> kCopyright =
    join<kCopyrightSize>({"Copyright (c) ", kYearPart, " ", kMaker});

}  // namespace
}  // namespace qel

extern "C" {

// These functions return pointers to static storage, valid for as long as the library is loaded;
// callers must not free them.
QEL_API const char* TavikVersion(void) { return qel::kFull.s; }
QEL_API const char* TavikRelease(void) { return qel::kRelease.s; }
QEL_API const char* TavikMajorVersion(void) { return qel::kMajor.s; }
QEL_API const char* TavikMinorVersion(void) { return qel::kMinor.s; }
QEL_API const char* TavikCommit(void) { return qel::kCommit.s; }
QEL_API const char* TavikBuildDate(void) { return QEL_BUILD_DATE_TEXT; }
QEL_API const char* TavikCopyright(void) { return qel::kCopyright.s; }

}  // extern "C"
