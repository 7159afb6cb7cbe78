// Edit's matching: a file text, old_string and new_string separated by NUL bytes. The
// flexible match must point at whole lines of the text; the splice must keep every byte
// before the first change; the line diff must account for every old and new line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/edit_text.h"

using namespace tavrune::tools;

namespace {

std::size_t CountLines(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

// Lead bytes of the typographic quotes the edit normalises.
bool HasQuoteLead(std::string_view s) {
  return s.find('\xE2') != std::string_view::npos || s.find('\xC2') != std::string_view::npos;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t a = in.find('\0');
  if (a == std::string_view::npos) return 0;
  std::size_t b = in.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  const std::string_view text = in.substr(0, a);
  const std::string_view old_string = in.substr(a + 1, b - a - 1);
  const std::string_view new_string = in.substr(b + 1);

  for (bool crlf : {false, true}) {
    NormalizedText norm = NormalizeForEdit(text, crlf);
    Check(norm.origin.size() == norm.text.size() + 1);
    Check(norm.origin.back() == text.size());
    for (std::size_t i = 1; i < norm.origin.size(); ++i) Check(norm.origin[i - 1] < norm.origin[i]);
  }

  if (auto flex = flexibleFind(text, old_string)) {
    Check(flex->pos + flex->block.size() <= text.size());
    Check(text.substr(flex->pos, flex->block.size()) == flex->block);
    Check(flex->pos == 0 || text[flex->pos - 1] == '\n');
    std::size_t end = flex->pos + flex->block.size();
    Check(end == text.size() || text[end] == '\n');
    (void)alignIndentToMatch(flex->block, new_string);
  }

  for (bool all : {false, true}) {
    EditOutcome edit = ApplyEdit(text, old_string, new_string, all);
    if (!edit.applied) {
      Check(edit.count == 0 || (edit.count > 1 && !all));
      continue;
    }
    Check(edit.count >= 1);
    // Without quotes or line-end conversions in play, an exact match is a plain splice.
    const bool plain = text.find('\r') == std::string_view::npos && !HasQuoteLead(text) &&
                       !HasQuoteLead(old_string) && !HasQuoteLead(new_string) &&
                       old_string.find('\r') == std::string_view::npos;
    if (plain && !all) {
      std::size_t p = text.find(old_string);
      if (p != std::string_view::npos) {
        std::string want(text.substr(0, p));
        want += new_string;
        want += text.substr(p + old_string.size());
        Check(edit.updated == want);
      }
    }

    std::string diff = unifiedDiff("f", text, edit.updated);
    std::size_t old_lines = 0, new_lines = 0, total = 0;
    std::size_t pos = diff.find('\n', diff.find('\n') + 1) + 1;  // after the two headers
    while (pos < diff.size()) {
      std::size_t nl = diff.find('\n', pos);
      char mark = diff[pos];
      if (mark == ' ' || mark == '-') ++old_lines;
      if (mark == ' ' || mark == '+') ++new_lines;
      ++total;
      pos = nl + 1;
    }
    Check(old_lines == CountLines(text));
    Check(new_lines == CountLines(edit.updated));
    DiffSummary summary = SummarizeDiff(diff);
    Check(summary.shown.size() <= diff.size() + 32);
    (void)total;
  }
  return 0;
}
