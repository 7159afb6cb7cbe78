#include "memory/text.h"

#include <utf8proc.h>

#include "core/strings.h"

namespace tavrune::memory {
namespace {

// Code points whose lower-case form is themselves across a whole block: Hangul syllables
// and jamo, CJK ideographs, kana and the CJK punctuation. Checked before the table lookup,
// since Korean text is most of what the user writes after ASCII.
bool CaselessBlock(char32_t cp) {
  return (cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7FF) || (cp >= 0x1100 && cp <= 0x11FF);
}

void AppendCodePoint(std::string& out, char32_t cp) {
  unsigned char buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

void AppendLower(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    const std::size_t len = core::MultiByteLength(s, i);
    if (len == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    if (len == 2) {
      cp = (c & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu);
    } else if (len == 3) {
      cp = (c & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
    } else {
      cp = (c & 0x07u) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 | (p[i + 3] & 0x3Fu);
    }
    const char32_t lower = CaselessBlock(cp) ? cp : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    if (lower == cp) {
      out.append(s.substr(i, len));
    } else {
      AppendCodePoint(out, lower);
    }
    i += len;
  }
}

std::string LowerText(std::string_view s) {
  std::string out;
  AppendLower(out, s);
  return out;
}

std::string CutText(std::string_view s, std::size_t max_bytes, std::string_view suffix) {
  if (s.size() <= max_bytes) return std::string(s);
  std::string out(core::TruncateUTF8(s, max_bytes));
  out.append(suffix);
  return out;
}

}  // namespace tavrune::memory
