#include "render/controls.h"

namespace tavrune::render {

namespace {

// The length of the control character at s[i] (1 for C0 and DEL, 2 for a C1 character in
// UTF-8), or 0 when none starts there. Newline and tab are not controls here.
std::size_t controlAt(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == '\n' || c == '\t') return 0;
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9f) return 2;
  }
  return 0;
}

bool droppedCR(std::string_view s, std::size_t i) {
  return s[i] == '\r' && (i + 1 == s.size() || s[i + 1] == '\n');
}

}  // namespace

bool HasControls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (controlAt(text, i) != 0) return true;
  }
  return false;
}

std::string ShowControls(std::string_view text) {
  if (!HasControls(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t n = controlAt(text, i);
    if (n == 0) {
      out += text[i];
      continue;
    }
    if (droppedCR(text, i)) continue;
    if (n == 2) {
      out += "\xe2\x90\xa6";  // U+2426
      ++i;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    unsigned cp = c == 0x7f ? 0x2421 : 0x2400 + c;
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

}  // namespace tavrune::render
