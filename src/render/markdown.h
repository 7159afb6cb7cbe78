// The model's answers, in the markdown-like style of Korean reports, turned into lines for
// a colour terminal: line classes ("ㅇ" items, "-" and "·" sub-items, numbered items,
// headings, tables, fenced code), the report's tight or loose spacing, wrapping by display
// width, inline styles. Renderers return text; the terminal writer prints it.
//
// The text is outside input: its control characters (other than newline and tab) are shown
// as visible stand-ins before any styling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrune::render {

// The whole answer at the given width (0 or less: 80), lines joined by "\n", without
// trailing newlines.
std::string RenderMarkdown(std::string_view text, int width);
// The same with any trailing newlines kept.
std::string RenderParagraphs(std::string_view text, int width);
// Bold and inline code for one streamed piece, styled only when the piece holds both
// markers of every pair; `base` is the colour sequence restored after each styled span.
std::string ApplyInlineStream(std::string_view text, std::string_view base);

// --- the steps, for tests ---

struct ParsedLine {
  std::string Marker;   // "", "|", "```", "##", "ㅇ", "·", "-", "N." or "raw" inside a fence
  std::string Content;  // the text without its marker
  int Indent = 0;       // leading space characters
  std::string Raw;      // the line unchanged
  int Level = 0;        // heading level for "##", the item number for "N."
};

using PType = int;
inline constexpr PType kHeading = 0, kText = 1, kTopItem = 2, kItem = 3, kSubItem = 4, kNumbered = 5,
                       kCode = 6, kTableRow = 7;

struct Paragraph {
  PType Type = kText;
  std::string Text;
  int Level = 0;
  int HeadNum = 0;
};

// Display columns: colour sequences count nothing; Hangul, CJK ideographs, CJK symbols,
// full-width forms and "ㅇ" count two.
int visWidth(std::string_view text);
std::string wrapText(std::string_view text, std::string_view prefix, int width);
std::string applyInline(std::string_view text);
ParsedLine parseLine(std::string_view line);
Paragraph classifyParsed(const ParsedLine& line, bool inCode);
std::string renderParagraph(const Paragraph& p, int width, bool nested, int numWidth);
std::string renderTable(const std::vector<std::string>& rows, int width);
int maxNumWidth(const std::vector<Paragraph>& paragraphs);

}  // namespace tavrune::render
