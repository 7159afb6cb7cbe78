#include "tui/text_cells.h"

#include <utf8proc.h>

namespace tavrune::tui {

namespace {

// Decodes the code point at pos; *len is its byte length (1 for an invalid byte, which then
// stands alone as a character of its own).
utf8proc_int32_t At(std::string_view text, std::size_t pos, std::size_t* len) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (n <= 0) {
    *len = 1;
    return -1;
  }
  *len = static_cast<std::size_t>(n);
  return cp;
}

}  // namespace

std::size_t NextCluster(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  std::size_t len = 0;
  utf8proc_int32_t prev = At(text, pos, &len);
  std::size_t i = pos + len;
  if (prev < 0 || prev == '\n') return i;
  utf8proc_int32_t state = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = At(text, i, &len);
    if (cp < 0 || cp == '\n') break;
    if (utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
    prev = cp;
    i += len;
  }
  return i;
}

std::size_t PrevCluster(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  // Clusters are short: start from a point safely before pos that is a line start or a
  // known boundary, and walk forward.
  std::size_t start = pos > 64 ? pos - 64 : 0;
  if (start > 0) {
    std::size_t nl = text.rfind('\n', pos - 1);
    if (nl != std::string_view::npos && nl >= start) {
      start = nl;
    } else {
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    }
  }
  std::size_t last = start;
  for (std::size_t i = start; i < pos;) {
    last = i;
    i = NextCluster(text, i);
  }
  return last;
}

int ClusterWidth(std::string_view cluster) {
  int w = 0;
  for (std::size_t i = 0; i < cluster.size();) {
    std::size_t len = 0;
    utf8proc_int32_t cp = At(cluster, i, &len);
    i += len;
    int cw = cp < 0 ? 1 : utf8proc_charwidth(cp);
    if (cw > w) w = cw;
  }
  return w > 2 ? 2 : w;
}

}  // namespace tavrune::tui
