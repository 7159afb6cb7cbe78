// Grep's line matching: a pattern and a text separated by a NUL byte. Running the
// expression over the whole buffer must find exactly the lines that match on their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "tools/line_match.h"

using namespace tavrune::tools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  if (cut == std::string_view::npos || cut > 64) return 0;
  std::string pattern(in.substr(0, cut));
  std::string_view text = in.substr(cut + 1);
  auto matcher = LineMatcher::Compile(pattern);
  if (!matcher.ok()) return 0;

  std::vector<std::size_t> got;
  matcher->ForEach(text, [&](std::size_t index, std::string_view line) {
    // The reported line is the line with that index.
    if (line.find('\n') != std::string_view::npos) std::abort();
    got.push_back(index);
    return true;
  });
  std::vector<std::size_t> want;
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (matcher->MatchesLine(line)) want.push_back(index);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (got != want) std::abort();
  return 0;
}
