// Looking for one of two bytes in a text of known length, sixteen bytes at a
// time: a load pass asks this of every rule and block-file name (is there a
// wildcard in it?), where two memchr calls cost more than the short scan.
#pragma once

#include <stddef.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel {

// Offset of the first byte of text[0, n) that is a or b, or n when none is.
// Reads only those n bytes.
inline size_t find_either(const char* text, size_t n, char a, char b) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
    auto hits = [&](size_t at) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))));
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
      if (unsigned m = hits(i)) return i + static_cast<size_t>(__builtin_ctz(m));
    if (i < n) {
      // The last sixteen bytes, overlapping what was seen: only the new ones count.
      size_t from = n - 16;
      unsigned m = hits(from) >> (i - from);
      if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    }
    return n;
  }
#endif
  for (size_t i = 0; i < n; ++i)
    if (text[i] == a || text[i] == b) return i;
  return n;
}

}  // namespace qel
