// The line diff on any bytes: the first byte picks the context, the rest is the old and the
// new text separated by a NUL byte. The hunks must turn the old text into the new one, with
// line numbers that point at the lines they carry, and their rendering must hold no control
// bytes of the texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "render/diff.h"

using namespace tavrune::render;

namespace {

void checkRendered(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    for (std::size_t i = 0; i < l.size(); ++i) {
      auto c = static_cast<unsigned char>(l[i]);
      if (c == 0x1b) {
        if (i + 1 >= l.size() || l[i + 1] != '[') std::abort();
        continue;
      }
      if (c < 0x20 || c == 0x7f) std::abort();  // tabs are expanded, newlines split
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  int context = static_cast<int>(data[0] % 8) - 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  std::string_view oldText = in.substr(0, cut), newText = in.substr(cut + 1);
  auto hunks = ComputePatch(oldText, newText, context);
  auto a = splitLinesKeepTrailingBlank(oldText);
  auto b = splitLinesKeepTrailingBlank(newText);

  std::vector<std::string> rebuilt;
  int pos = 0;
  int prevEnd = 0;
  for (const auto& h : hunks) {
    int start = h.OldStart - 1;
    if (start < prevEnd || start + h.OldLines > static_cast<int>(a.size())) std::abort();
    for (; pos < start; ++pos) rebuilt.push_back(a[static_cast<std::size_t>(pos)]);
    int oldCount = 0, newCount = 0;
    for (const auto& l : h.Lines) {
      if (l.Kind == ' ' || l.Kind == '-') {
        if (l.OldLineNo != pos + 1 || a[static_cast<std::size_t>(pos)] != l.Content) std::abort();
        ++pos;
        ++oldCount;
      }
      if (l.Kind == ' ' || l.Kind == '+') {
        if (l.NewLineNo != static_cast<int>(rebuilt.size()) + 1) std::abort();
        if (b.size() < static_cast<std::size_t>(l.NewLineNo) || b[static_cast<std::size_t>(l.NewLineNo - 1)] != l.Content) std::abort();
        rebuilt.push_back(l.Content);
        ++newCount;
      }
    }
    if (oldCount != h.OldLines || newCount != h.NewLines || h.NewStart - 1 + h.NewLines != static_cast<int>(rebuilt.size())) std::abort();
    prevEnd = pos;
  }
  for (; pos < static_cast<int>(a.size()); ++pos) rebuilt.push_back(a[static_cast<std::size_t>(pos)]);
  if (rebuilt != b) std::abort();
  if ((oldText == newText) != hunks.empty()) std::abort();

  RenderOptions o;
  o.maxHunkLines = data[0] % 3 == 0 ? 0 : 40;
  o.maxHunks = data[0] % 5 == 0 ? 0 : 4;
  o.indent = "  ";
  o.width = data[0] % 2 ? 0 : 12 + data[0] % 100;
  o.noColor = data[0] % 7 == 0;
  checkRendered(Render(hunks, o));
  checkRendered(Preview(newText, 30, "  ", o.noColor, "", o.width));
  (void)Summary(hunks);
  return 0;
}
