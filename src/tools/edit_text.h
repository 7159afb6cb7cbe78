// Text helpers shared by Edit and the insertion tools: the typographic quote table, the
// flexible (indentation-blind) block search, indentation alignment, the simple line
// diff shown after a change, and the short forms of texts quoted in hints.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::tools {

// “ ” « » become '"', ‘ ’ become '\''.
std::string NormalizeQuotes(std::string_view s);

// A normalised view of a file: the quote table applied and, when crlf, "\r\n" turned into
// "\n". origin[i] is the offset in the original of the byte that text[i] came from, and
// origin[text.size()] the original's size, so a range of the text maps back to the
// original bytes it stands for.
struct NormalizedText {
  std::string text;
  std::vector<std::size_t> origin;
};
NormalizedText NormalizeForEdit(std::string_view original, bool crlf);

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Occurrences that do not overlap, from the left; needle must not be empty.
std::vector<std::size_t> FindAll(std::string_view text, std::string_view needle);

// The first block of whole lines of text that equals the non-blank lines of old_string
// compared without their leading spaces and tabs (blank lines in between ignored).
// block is the file's own lines from the first to the last matched one; pos is where
// that first line starts.
struct FlexMatch {
  std::size_t pos = 0;
  std::string block;
};
std::optional<FlexMatch> flexibleFind(std::string_view text, std::string_view old_string);

// The whole replacement of Edit on a file's bytes: old_string and new_string go through
// the quote table; matching runs on the normalised text (plain quotes, and "\n" line
// ends when the file has "\r\n"), exact first, then flexible with the new text
// re-indented; the change is spliced into the original bytes, new text written with the
// file's "\r\n" where it has them, so nothing outside the replaced text changes.
struct EditOutcome {
  std::size_t count = 0;   // occurrences found (1 for a flexible match); 0 = not found
  std::string searched;    // old_string as it was searched for (normalised)
  bool applied = false;    // false when not found, or found several times without replace_all
  std::string updated;     // the new file bytes when applied
};
EditOutcome ApplyEdit(std::string_view original, std::string_view old_string, std::string_view new_string,
                      bool replace_all);

// Re-indents new_text so that its first non-blank line takes the indentation of the
// block's first non-blank line, keeping the relative indentation of the others.
std::string alignIndentToMatch(std::string_view block, std::string_view new_text);

// "--- a/PATH\n+++ b/PATH\n" and a line walk over both texts: " " unchanged, "-" old,
// "+" new, resynchronising within four lines. Not a minimal diff; no hunk headers.
std::string unifiedDiff(std::string_view path, std::string_view old_text, std::string_view new_text);

// The diff counted and cut for a result: added and removed lines (file headers left
// out), and the text, cut to its first 60 lines plus "\n... (N more lines)".
struct DiffSummary {
  int added = 0;
  int removed = 0;
  std::string shown;
};
DiffSummary SummarizeDiff(const std::string& diff);

// A text as quoted in a hint: its first 120 bytes with each "\n" shown as "↵".
std::string HintSnippet(std::string_view s);

// Leading spaces and tabs.
std::string_view LeadingBlank(std::string_view line);

}  // namespace tavrune::tools
