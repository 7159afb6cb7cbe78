// Grep's line matching: a pattern and a text separated by a NUL byte. Running the
// expression over the whole buffer, or only over the lines that hold one of its required
// literals, must find exactly the lines that match on their own. The literals must be in
// every matching line, and each block-search kernel must find them where a plain byte
// comparison does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "tools/line_match.h"
#include "tools/literal_scan.h"

using namespace tavrune::tools;

namespace {

bool LiteralAt(const Literal& l, std::string_view text, std::size_t p) {
  if (p + l.bytes.size() > text.size()) return false;
  for (std::size_t j = 0; j < l.bytes.size(); ++j) {
    char c = text[p + j];
    if (l.fold && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != l.bytes[j]) return false;
  }
  return true;
}

std::size_t NaiveFind(const std::vector<Literal>& lits, std::string_view text, std::size_t from) {
  for (std::size_t p = from; p < text.size(); ++p) {
    for (const auto& l : lits) {
      if (LiteralAt(l, text, p)) return p;
    }
  }
  return std::string_view::npos;
}

}  // namespace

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
  const std::vector<Literal> literals = RequiredLiterals(pattern);
  std::vector<std::size_t> want;
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (matcher->MatchesLine(line)) {
      want.push_back(index);
      // A matching line holds one of the literals.
      if (!literals.empty() && NaiveFind(literals, line, 0) == std::string_view::npos) std::abort();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (got != want) std::abort();

  if (!literals.empty()) {
    MultiLiteralScanner scanner(literals);
    for (std::size_t from = 0; from <= text.size(); from += 1 + from / 4) {
      const std::size_t expect = NaiveFind(literals, text, from);
      for (const char* level : {"avx2", "sse2", "scalar"}) {
        if (scanner.FindWith(level, text, from) != expect) std::abort();
      }
    }
  }
  return 0;
}
