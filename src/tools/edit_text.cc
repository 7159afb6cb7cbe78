/*
 * Implements the text side of Edit. NormalizeForEdit builds a copy of the file with plain quotes
 * and, when asked, "\n" line ends, plus a byte map back to the original. ApplyEdit searches that
 * copy exact-first with FindAll, falls back to flexibleFind with alignIndentToMatch, and splices
 * the replacement into the original bytes through the map. unifiedDiff and SummarizeDiff produce
 * the line walk reported after a change, and HintSnippet shortens searched text for error hints.
 * SplitLines returns views into its input, so that input must outlive the views.
 */
#include "tools/edit_text.h"

#include "core/strings.h"

namespace tavrune::tools {

namespace {

// The length of a typographic quote at s[i] and its plain replacement, or 0.
std::size_t QuoteAt(std::string_view s, std::size_t i, char* plain) {
  // Bytes are read as unsigned so the comparisons with values above 0x7F hold whether char is
  // signed or not.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bound check means a three-byte sequence cut off at the end of the text is not matched; its
  // bytes are then copied one by one.
  if (i + 2 < s.size() && byte(i) == 0xE2 && byte(i + 1) == 0x80) {
    switch (byte(i + 2)) {
      case 0x9C:  // U+201C
      case 0x9D:  // U+201D
        *plain = '"';
        return 3;
      case 0x98:  // U+2018
      case 0x99:  // U+2019
        *plain = '\'';
        return 3;
      default: break;
    }
  }
  // Both two-byte guillemets fold to the same double quote.
  if (i + 1 < s.size() && byte(i) == 0xC2 && (byte(i + 1) == 0xAB || byte(i + 1) == 0xBB)) {
    *plain = '"';  // U+00AB, U+00BB
    return 2;
  }
  // On 0 the caller copies s[i] unchanged, and plain is left as it was.
  return 0;
}

// Splits on '\n' only, so a '\r' stays at the line's end. n newlines give n+1 views: "a\n" yields
// {"a", ""}, and an empty string yields one empty view.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// An empty line also counts as blank, since its leading run and the line are both of length 0.
bool IsBlankLine(std::string_view line) { return LeadingBlank(line).size() == line.size(); }

}  // namespace

std::string_view LeadingBlank(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

// crlf is false, so only the quote table applies and any "\r\n" is kept as it is.
std::string NormalizeQuotes(std::string_view s) { return NormalizeForEdit(s, false).text; }

// Example: "“a”\r\n" with crlf gives text "\"a\"\n" and origin {0,3,4,7,9}. Each output byte
// records where it came from, and the final 9 is the original's size.
NormalizedText NormalizeForEdit(std::string_view original, bool crlf) {
  NormalizedText out;
  out.text.reserve(original.size());
  out.origin.reserve(original.size() + 1);
  for (std::size_t i = 0; i < original.size();) {
    char plain = 0;
    if (std::size_t len = QuoteAt(original, i, &plain); len > 0) {
      out.text += plain;
      out.origin.push_back(i);
      i += len;
      continue;
    }
    // Only a '\r' directly followed by '\n' folds; a lone '\r', or one at the very end, is copied
    // as an ordinary byte.
    if (crlf && original[i] == '\r' && i + 1 < original.size() && original[i + 1] == '\n') {
      out.text += '\n';
      out.origin.push_back(i);
      i += 2;
      continue;
    }
    out.text += original[i];
    out.origin.push_back(i);
    ++i;
  }
  // The sentinel lets origin[p + len] be looked up for a match that ends at the end of the text.
  out.origin.push_back(original.size());
  return out;
}

// An empty from returns a copy, because find of an empty needle would hit at the same position
// forever. The search resumes after each replaced span, so inserted text is not rescanned:
// ReplaceAll("aa", "a", "aa") gives "aaaa".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Each search resumes after the previous hit, so "aaa" with needle "aa" yields only {0}.
std::vector<std::size_t> FindAll(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> out;
  if (needle.empty()) return out;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    out.push_back(pos);
  }
  return out;
}

std::optional<FlexMatch> flexibleFind(std::string_view text, std::string_view old_string) {
  std::vector<std::string_view> needle;
  for (std::string_view line : SplitLines(old_string)) {
    std::string_view trimmed = line.substr(LeadingBlank(line).size());
    if (!trimmed.empty()) needle.push_back(trimmed);
  }
  // An old_string made only of blank lines has nothing to anchor on.
  if (needle.empty()) return std::nullopt;

  std::vector<std::string_view> lines = SplitLines(text);
  struct Kept {
    std::string_view trimmed;
    std::size_t line;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = lines[i].substr(LeadingBlank(lines[i]).size());
    if (!trimmed.empty()) kept.push_back({trimmed, i});
  }
  if (kept.size() < needle.size()) return std::nullopt;
  // The window slides over kept lines only, so blank lines in the file between matched lines are
  // skipped here but still end up inside the block.
  for (std::size_t p = 0; p + needle.size() <= kept.size(); ++p) {
    bool all = true;
    for (std::size_t k = 0; k < needle.size() && all; ++k) all = kept[p + k].trimmed == needle[k];
    if (!all) continue;
    std::size_t first = kept[p].line;
    std::size_t last = kept[p + needle.size() - 1].line;
    // The lines are views into text: the block runs from the first line's start to the
    // last line's end.
    std::size_t begin = static_cast<std::size_t>(lines[first].data() - text.data());
    std::size_t end = static_cast<std::size_t>(lines[last].data() - text.data()) + lines[last].size();
    // The block stops at the last matched line's end; its newline is not part of it.
    return FlexMatch{begin, std::string(text.substr(begin, end - begin))};
  }
  return std::nullopt;
}

EditOutcome ApplyEdit(std::string_view original, std::string_view old_in, std::string_view new_in,
                      bool replace_all) {
  EditOutcome out;
  // One "\r\n" anywhere puts the whole file in crlf mode. Lines ending in a lone "\n" still match,
  // because only "\r\n" pairs fold.
  const bool crlf = original.find("\r\n") != std::string_view::npos;
  NormalizedText norm = NormalizeForEdit(original, crlf);
  // Both strings go through the quote table without CRLF folding here. They are folded below only
  // when the file itself has "\r\n", so they match the normalised text.
  std::string old_string = NormalizeQuotes(old_in);
  std::string new_string = NormalizeQuotes(new_in);
  if (crlf) {
    old_string = ReplaceAll(old_string, "\r\n", "\n");
    new_string = ReplaceAll(new_string, "\r\n", "\n");
  }
  std::vector<std::size_t> positions = FindAll(norm.text, old_string);
  if (positions.empty()) {
    // The flexible search runs only when the exact search found nothing, and it yields at most one
    // position.
    if (auto flex = flexibleFind(norm.text, old_string)) {
      positions.push_back(flex->pos);
      // new_string is re-indented against the file's block before old_string is swapped for that
      // block, because the splice below measures the match by old_string.size().
      new_string = alignIndentToMatch(flex->block, new_string);
      old_string = std::move(flex->block);
    }
  }
  out.count = positions.size();
  out.searched = old_string;
  // Not found, or ambiguous without replace_all: count and searched are filled, but updated stays
  // empty and applied stays false.
  if (out.count == 0 || (out.count > 1 && !replace_all)) return out;
  if (!replace_all) positions.resize(1);

  // The replacement gets "\r\n" on every line in a crlf file, including where the replaced lines
  // ended in a lone "\n".
  const std::string replacement = crlf ? ReplaceAll(new_string, "\n", "\r\n") : new_string;
  out.updated.reserve(original.size() + positions.size() * replacement.size());
  std::size_t cursor = 0;
  for (std::size_t p : positions) {
    // origin maps normalised offsets back to original ones. origin[p + size] is the first original
    // byte after the match, so a folded "\r\n" or a multi-byte quote inside the match is replaced
    // whole. Positions are ascending and do not overlap, so the cursor only moves forward.
    std::size_t begin = norm.origin[p];
    std::size_t end = norm.origin[p + old_string.size()];
    out.updated.append(original.substr(cursor, begin - cursor));
    out.updated += replacement;
    cursor = end;
  }
  out.updated.append(original.substr(cursor));
  out.applied = true;
  return out;
}

// Example: block "\t\tfoo();" and new "bar();\n  baz();\n\nqux();" have indents "\t\t" and "".
// Each non-blank line becomes "\t\t" plus whatever it is indented beyond "", giving
// "\t\tbar();\n\t\t  baz();\n\n\t\tqux();".
std::string alignIndentToMatch(std::string_view block, std::string_view new_text) {
  auto first_indent = [](std::string_view s) -> std::string_view {
    for (std::string_view line : SplitLines(s)) {
      if (!IsBlankLine(line)) return LeadingBlank(line);
    }
    return {};
  };
  std::string_view block_indent = first_indent(block);
  std::string_view new_indent = first_indent(new_text);
  // Equal indentation leaves the text byte for byte as it came.
  if (block_indent == new_indent) return std::string(new_text);
  std::string out;
  bool first = true;
  for (std::string_view line : SplitLines(new_text)) {
    if (!first) out += '\n';
    first = false;
    // Blank lines are copied as they are and get no indentation.
    if (IsBlankLine(line)) {
      out.append(line);
      continue;
    }
    std::string_view lead = LeadingBlank(line);
    out.append(block_indent);
    // Indents are compared by byte count, not content. A line indented less than the first line
    // keeps no extra indent at all, so "a" against "    b\n  c" gives "b\nc".
    if (lead.size() > new_indent.size()) out.append(lead.substr(new_indent.size()));
    out.append(line.substr(lead.size()));
  }
  return out;
}

std::string unifiedDiff(std::string_view path, std::string_view old_text, std::string_view new_text) {
  std::string out = "--- a/";
  out.append(path);
  out += "\n+++ b/";
  out.append(path);
  out += '\n';
  std::vector<std::string_view> a = SplitLines(old_text);
  std::vector<std::string_view> b = SplitLines(new_text);
  auto line = [&out](char mark, std::string_view text) {
    out += mark;
    out.append(text);
    out += '\n';
  };
  std::size_t i = 0;
  std::size_t j = 0;
  // A greedy walk: matching lines are emitted as context, and a mismatch tries to resynchronise
  // before falling back to one removed and one added line.
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      line(' ', a[i]);
      ++i;
      ++j;
      continue;
    }
    bool synced = false;
    // The outer loop over old lines means the fewest old lines are dropped first. It needs i + k
    // inside a, so no resync is tried at the last old line.
    for (std::size_t k = 1; k <= 4 && i + k < a.size() && !synced; ++k) {
      for (std::size_t l = 1; l <= 4 && j + l < b.size(); ++l) {
        if (a[i + k] != b[j + l]) continue;
        for (std::size_t x = i; x < i + k; ++x) line('-', a[x]);
        for (std::size_t y = j; y < j + l; ++y) line('+', b[y]);
        i += k;
        j += l;
        synced = true;
        break;
      }
    }
    // With no common line ahead, one removed and one added line are emitted and the walk retries;
    // the unequal sides drain one line at a time.
    if (synced) continue;
    if (i < a.size()) line('-', a[i++]);
    if (j < b.size()) line('+', b[j++]);
  }
  return out;
}

DiffSummary SummarizeDiff(const std::string& diff) {
  DiffSummary s;
  std::vector<std::string_view> lines = SplitLines(diff);
  // The popped line is the empty view left after the diff's final newline, so it is neither
  // counted nor shown.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the diff ends with "\n"
  for (std::string_view l : lines) {
    // Any line starting with "+++" or "---" is skipped, so a content line such as "+++y" is not
    // counted either.
    if (core::StartsWith(l, "+") && !core::StartsWith(l, "+++")) ++s.added;
    if (core::StartsWith(l, "-") && !core::StartsWith(l, "---")) ++s.removed;
  }
  constexpr std::size_t kShown = 60;
  if (lines.size() <= kShown) {
    s.shown = diff;
    return s;
  }
  // The cut falls at the end of the sixtieth line, found through the view's offset into diff, and
  // that line's newline is dropped. Example: a 104-line diff shows 60 lines and then "(44 more
  // lines)".
  std::size_t end = static_cast<std::size_t>(lines[kShown - 1].data() - diff.data()) + lines[kShown - 1].size();
  s.shown = diff.substr(0, end);
  s.shown += core::Sprintf("\n... (%zu more lines)", lines.size() - kShown);
  return s;
}

std::string HintSnippet(std::string_view s) {
  // The cut counts bytes and happens before the replacement, so each "↵" (three bytes in UTF-8)
  // can make the result longer than 120 bytes.
  if (s.size() > 120) s = s.substr(0, 120);
  return ReplaceAll(s, "\n", "↵");
}

}  // namespace tavrune::tools
