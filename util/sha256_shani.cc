// SHA-256 compression with the x86 SHA extensions (sha256rnds2, sha256msg1,
// sha256msg2), and the CPUID test that says whether they may be used.
#include "util/internal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace qel {

bool sha256_cpu_has_shani() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

// The extensions keep the working variables as two vectors, ABEF and CDGH
// (highest lane first); each sha256rnds2 does two rounds with the two low
// lanes of its message-plus-constant operand.
__attribute__((target("sha,sse4.1"))) void sha256_blocks_shani(uint32_t state[8],
                                                                 const uint8_t* data,
                                                                 size_t nblocks) {
  // Byte order of each 32-bit word reversed: message words are big-endian.
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; nblocks > 0; --nblocks, data += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), kByteSwap);
    }
    // Sixteen groups of four rounds. Group g uses schedule words 4g..4g+3,
    // kept in msg[g % 4]; from group 4 on they are computed from the four
    // previous groups: W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& w = msg[g & 3];
      if (g >= 4) {
        const __m128i& w1 = msg[(g + 1) & 3];  // group g-3
        const __m128i& w2 = msg[(g + 2) & 3];  // group g-2
        const __m128i& w3 = msg[(g + 3) & 3];  // group g-1
        __m128i t = _mm_sha256msg1_epu32(w, w1);
        t = _mm_add_epi32(t, _mm_alignr_epi8(w3, w2, 4));
        w = _mm_sha256msg2_epu32(t, w3);
      }
      __m128i wk =
          _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * g])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
      // After the two calls the roles swapped back: abef holds the new
      // A,B,E,F, and cdgh the new C,D,G,H.
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

}  // namespace qel

#else

namespace qel {

bool sha256_cpu_has_shani() { return false; }

// Never chosen on processors without the extensions; kept so that the
// dispatch compiles everywhere.
void sha256_blocks_shani(uint32_t state[8], const uint8_t* data, size_t nblocks) {
  sha256_blocks_portable(state, data, nblocks);
}

}  // namespace qel

#endif
