// The UTF-8 check of sixteen bytes at a time that the JSON string writer and RuneCount share
// (x86-64 with SSE2 only; both keep a portable path for other targets).
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrune::core::simd {

// The n < 16 bytes at p, followed by zeros, read without touching memory past them.
inline __m128i LoadShort(const unsigned char* p, std::size_t n) {
  auto load = [p](std::size_t at, std::size_t size) {
    std::uint64_t x = 0;
    std::memcpy(&x, p + at, size);
    return x;
  };
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  // Two overlapping loads, the second shifted down past the bytes the first one has.
  if (n >= 8) {
    lo = load(0, 8);
    if (n > 8) hi = load(n - 8, 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    lo = load(0, 4) | (load(n - 4, 4) >> (8 * (8 - n))) << 32;
  } else if (n > 0) {
    lo = load(0, 1) | load(n / 2, 1) << (8 * (n / 2)) | load(n - 1, 1) << (8 * (n - 1));
  }
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// The UTF-8 check of sixteen bytes at a time, on bit
// masks with bit j for byte j: whether the bytes of v go on well-formed UTF-8 from the sixteen
// before them (prev; zero at the start, or when they hold no unfinished character), whose
// last character still needs the continuation bytes in carry. What v's own last character
// needs of the next window comes out in carry.
struct Utf8Window {
  bool ok;
  unsigned cont;   // continuation bytes 0x80..0xBF
  unsigned carry;  // bit j: byte j of the next window must be a continuation byte
};

inline Utf8Window CheckUtf8Window(__m128i v, __m128i prev, unsigned high, unsigned carry) {
  auto bits = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  auto byte = [](unsigned c) { return _mm_set1_epi8(static_cast<char>(c)); };
  // Signed compares: the bytes from 0x80 up are the negative ones, in their unsigned order.
  const unsigned cont = bits(_mm_cmplt_epi8(v, byte(0xC0)));
  const unsigned from_c2 = bits(_mm_cmpgt_epi8(v, byte(0xC1))) & high;
  const unsigned from_e0 = bits(_mm_cmpgt_epi8(v, byte(0xDF))) & high;
  const unsigned from_f0 = bits(_mm_cmpgt_epi8(v, byte(0xEF))) & high;
  const unsigned from_f5 = bits(_mm_cmpgt_epi8(v, byte(0xF4))) & high;
  // Leads C2..F4 call for one to three continuation bytes, and nothing else may be one.
  const unsigned need = carry | (from_c2 & ~from_f5) << 1 | (from_e0 & ~from_f5) << 2 | (from_f0 & ~from_f5) << 3;
  // No C0, C1 or F5..FF; the second byte of E0 is at least A0 (no overlong form), of ED at
  // most 9F (no surrogate), of F0 at least 90 (no overlong form), of F4 at most 8F (nothing
  // above U+10FFFF).
  const __m128i before = _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(prev, 15));
  const __m128i second =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(before, byte(0xE0)), _mm_cmplt_epi8(v, byte(0xA0))),
                                _mm_and_si128(_mm_cmpeq_epi8(before, byte(0xED)), _mm_cmpgt_epi8(v, byte(0x9F)))),
                   _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(before, byte(0xF0)), _mm_cmplt_epi8(v, byte(0x90))),
                                _mm_and_si128(_mm_cmpeq_epi8(before, byte(0xF4)), _mm_cmpgt_epi8(v, byte(0x8F)))));
  const unsigned bad = (high & ~cont & ~from_c2) | from_f5 | bits(second);
  return {(((need & 0xFFFF) ^ cont) | bad) == 0, cont, need >> 16};
}

}  // namespace tavrune::core::simd
#endif
