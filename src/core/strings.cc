/*
 * String helpers for formatting, quoting, trimming, splitting and measuring UTF-8 text.
 * MultiByteLength is the validity rule that RuneCount, RunePrefix and FitColumns step with,
 * counting an ill-formed byte as one character; Quote and DisplayWidth decode through utf8proc and
 * treat a rejected byte the same way.
 */
#include "core/strings.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdarg>
#include <cstdio>

#include "core/utf8_simd.h"

namespace tavrune::core {

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf consumes ap, so a copy is kept for a second pass when 256 bytes are too
  // few.
  va_copy(ap2, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  // n excludes the terminator: 300 characters fail this test, so the buffer grows to 301 for the
  // terminator and is cut back to 300.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto len = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_ssize_t i = 0;
  while (i < len) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, len - i, &cp);
    // A byte utf8proc rejects is shown alone as a backslash-x escape of two hex digits.
    if (n <= 0) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(p[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: {
        auto cat = utf8proc_category(cp);
        bool printable = cp >= 0x20 && cp != 0x7f && cat != UTF8PROC_CATEGORY_CC &&
                         cat != UTF8PROC_CATEGORY_CN && cat != UTF8PROC_CATEGORY_CS &&
                         cat != UTF8PROC_CATEGORY_CO && cat != UTF8PROC_CATEGORY_ZL &&
                         cat != UTF8PROC_CATEGORY_ZP && cat != UTF8PROC_CATEGORY_CF &&
                         (cat != UTF8PROC_CATEGORY_ZS || cp == ' ');
        if (printable) {
          out.append(s.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(n)));
        } else if (cp < 0x80) {
          out += Sprintf("\\x%02x", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(cp));
        } else {
          out += Sprintf("\\U%08x", static_cast<unsigned>(cp));
        }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
// The size check comes first because substr throws when its start passes the end.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator gives s whole; "a,,b" split on "," gives a, an empty part and b.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Bytes go through unsigned char because std::tolower takes only such values or EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Length of the well-formed character starting at s[i] (i below s.size()), or 0 for an ASCII byte,
// a byte that starts none, or a character cut short.
std::size_t MultiByteLength(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
  };
  const unsigned char c = p[i];
  // C0, C1 and F5 to FF start no character; E0 needs A0 to BF next (no overlongs), ED needs 80 to
  // 9F (no surrogates), F0 needs 90 to BF and F4 80 to 8F (nothing above U+10FFFF), so ED A0 80
  // gives 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

#if defined(__SSE2__)
namespace {

using simd::CheckUtf8Window;
using simd::LoadShort;
using simd::Utf8Window;

// Set bits of a 16-bit mask by pairwise sums; 0x0007 gives 3, and 0x1F keeps the five bits a count
// of 16 needs.
unsigned CountBits16(unsigned x) {
  x = x - ((x >> 1) & 0x5555);
  x = (x & 0x3333) + ((x >> 2) & 0x3333);
  x = (x + (x >> 4)) & 0x0F0F;
  return (x + (x >> 8)) & 0x1F;
}

}  // namespace
#endif

// A well-formed character counts as one, and so does every byte that starts none (the
// characters utf8proc decodes are exactly the well-formed ones).
std::size_t RuneCount(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t len = s.size();
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time, ASCII or not: the conversation's size is measured every round.
  // A window with an ill-formed byte is counted character by character instead.
  unsigned carry = 0;
  // carry is nonzero while a character opened in an earlier window still needs bytes; prev is the
  // window before, passed to CheckUtf8Window.
  __m128i prev = _mm_setzero_si128();
  for (;;) {
    if (carry == 0) {
      // Runs of ASCII, thirty-two bytes at a time.
      const std::size_t start = i;
      // OR-ing two loads gathers every high bit of 32 bytes, so a zero movemask means 32 ASCII
      // characters.
      while (len - i >= 32 &&
             _mm_movemask_epi8(_mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)))) == 0) {
        i += 32;
      }
      count += i - start;
      if (i != start) prev = _mm_setzero_si128();  // as good as the ASCII before i
    }
    const std::size_t rest = len - i;
    const std::size_t width = rest < 16 ? rest : 16;
    __m128i v;
    if (rest >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    } else {
      // The last bytes, padded with zeros (which also show a character cut short at the end).
      if (rest == 0 && carry == 0) break;
      // With rest 0 but carry set, an all-zero window is still checked so a character cut short at
      // the end is found.
      v = LoadShort(p + i, rest);
    }
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if ((high | carry) == 0) {
      i += width;
      count += width;
      prev = v;
      continue;
    }
    const Utf8Window w = CheckUtf8Window(v, prev, high, carry);
    if (w.ok) {
      i += width;
      // Each bit of w.cont takes one off the window's count: five three-byte Hangul syllables and
      // one ASCII byte (16 bytes) count 16 - 10 = 6.
      count += width - CountBits16(w.cont);
      carry = w.carry;
      prev = v;
      continue;
    }
    // From the start of the character the window opens in (counted with the window before).
    const std::size_t stop = i + width;
    // The open character was counted at its lead byte in the window before, so i backs up to that
    // lead and the count is taken back before it is recounted.
    if (carry != 0) {
      do --i;
      while ((p[i] & 0xC0) == 0x80);
      --count;
    }
    // A character may run past stop; the next window then starts at i, a character start, with
    // carry and prev cleared.
    for (; i < stop; ++count) {
      const std::size_t n = p[i] < 0x80 ? 0 : MultiByteLength(s, i);
      i += n > 0 ? n : 1;
    }
    carry = 0;
    prev = _mm_setzero_si128();
  }
#else
  while (i < len) {
    // Runs of ASCII, eight bytes at a time: the conversation's size is measured every round.
    if (i + 8 <= len) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        count += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
    } else {
      // An ill-formed byte counts as one character and is stepped over alone.
      const std::size_t n = MultiByteLength(s, i);
      i += n > 0 ? n : 1;
    }
    ++count;
  }
#endif
  return count;
}

std::string RunePrefix(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  // Same stepping as RuneCount: "é!" (C3 A9 21) with n 1 keeps 2 bytes.
  while (i < s.size() && count < n) {
    std::size_t len = MultiByteLength(s, i);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string_view TruncateUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] exists because s is longer than max_bytes; for "aé" (61 C3 A9) and 2, A9 is a
  // continuation byte, so cut becomes 1 and "a" is returned.
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so the cut lands on a character start.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

int DisplayWidth(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto len = static_cast<utf8proc_ssize_t>(s.size());
  int width = 0;
  utf8proc_ssize_t i = 0;
  while (i < len) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, len - i, &cp);
    if (n <= 0) {
      ++width;
      ++i;
      continue;
    }
    width += utf8proc_charwidth(cp);
    i += n;
  }
  return width;
}

std::string FitColumns(std::string_view text, int cols) {
  // Below two columns there is no room for a character plus the ellipsis, so the text is returned
  // whole.
  if (cols < 2 || DisplayWidth(text) <= cols) return std::string(text);
  std::string out;
  int used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = MultiByteLength(text, i);
    if (len == 0) len = 1;
    const int w = DisplayWidth(text.substr(i, len));
    // One column is kept for the ellipsis: "abcdef" in 4 gives "abc…", and "한글" (width 4) in 3
    // gives "한…".
    if (used + w > cols - 1) break;
    used += w;
    out.append(text.substr(i, len));
    i += len;
  }
  return out + "…";
}

}  // namespace tavrune::core
