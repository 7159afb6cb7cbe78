// The terminal markdown renderer on any bytes: the first byte picks the width, the rest is
// the answer text. Whatever the text holds, the output's only control bytes are newlines,
// tabs and the escape bytes of our own colour sequences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "render/markdown.h"

using namespace tavrune::render;

namespace {

void checkOutput(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      std::size_t j = i + 1;
      if (j >= out.size() || out[j] != '[') std::abort();
      ++j;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
      if (j >= out.size() || out[j] != 'm') std::abort();
      i = j;
      continue;
    }
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) std::abort();
    if (c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(out[i + 1]) <= 0x9f) {
      std::abort();  // a C1 control character
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  int width = static_cast<int>(data[0]) - 8;  // -8 to 247, 0 and below meaning 80
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string out = RenderMarkdown(text, width);
  checkOutput(out);
  if (!out.empty() && out.back() == '\n') std::abort();
  if (RenderParagraphs(text, width).rfind(out, 0) != 0) std::abort();
  checkOutput(ApplyInlineStream(text, "\033[2m"));
  (void)visWidth(text);
  return 0;
}
