// The line diff of two texts and its console view: hunks as a unified diff groups them,
// rendered with line numbers, a sign column, colours, highlighted context lines and
// wrapping to the terminal width; a new file as a numbered preview of its first lines.
// Renderers return lines (without newlines) and never print.
//
// File contents are outside input: their control characters (other than tab) are shown as
// visible stand-ins before any styling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrune::render {

struct DiffLine {
  char Kind = ' ';  // '+' added, '-' removed, ' ' context, '.' omission marker
  std::string Content;
  int OldLineNo = 0;  // 0 for added lines and markers
  int NewLineNo = 0;  // 0 for removed lines and markers
};

struct Hunk {
  int OldStart = 0, OldLines = 0, NewStart = 0, NewLines = 0;
  std::vector<DiffLine> Lines;
};

struct RenderOptions {
  int maxHunkLines = 0;  // 0: no limit
  int maxHunks = 0;      // 0: no limit
  std::string indent;
  bool noColor = false;
  std::string path;
  std::vector<std::string> highlighted;  // the highlighted lines of the new text, may be empty
  int width = 0;                         // terminal columns; 0: no wrapping
};

// The hunks that turn `oldText` into `newText`, with `context` lines around each change
// (3 when 0 or less); changes closer than twice that are one hunk.
std::vector<Hunk> ComputePatch(std::string_view oldText, std::string_view newText, int context);
// "No changes", "Added 2 lines", "Removed 1 line", "Added 3 lines, removed 1 line".
std::string Summary(const std::vector<Hunk>& hunks);
std::vector<std::string> Render(const std::vector<Hunk>& hunks, RenderOptions options);
std::vector<std::string> Preview(std::string_view text, int maxLines, std::string_view indent, bool noColor,
                                 std::string_view path, int width);

// --- the steps, for tests and benchmarks ---

// An operation of the sequence matcher: 'e' equal, 'd' delete, 'i' insert, 'r' replace, on
// the old range [i1, i2) and the new range [j1, j2).
struct Opcode {
  char tag;
  int i1, i2, j1, j2;
};
// The operations grouped with `context` lines of context, as a unified diff groups them.
std::vector<std::vector<Opcode>> GroupedOpcodes(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                                int context);
std::vector<std::vector<Opcode>> GroupedOpcodes(const std::vector<std::string_view>& a,
                                                const std::vector<std::string_view>& b, int context);
// Split at "\n", a trailing empty element kept; an empty text gives no lines.
std::vector<std::string> splitLinesKeepTrailingBlank(std::string_view text);
// Split at "\n" without a trailing empty element.
std::vector<std::string> splitLines(std::string_view text);
std::string expandTabs(std::string_view text);
// Display columns after removing escape sequences.
int visibleWidth(std::string_view text);
std::vector<std::string> wrapPlainBody(std::string_view text, int width);

}  // namespace tavrune::render
