/*
 * Renders a small markdown dialect as terminal text with ANSI styles and word wrapping.
 * RenderParagraphs splits the cleaned text into lines, parseLine finds each line's marker
 * (heading, bullet, numbered item, table row or code fence), and classifyParsed maps markers to
 * paragraph types. Before rendering, a scan fixes one number width so that numbered items align.
 * Renderer then emits blocks, holding back consecutive table rows and code lines and flushing each
 * group as one block when another kind arrives. Bold, code and italic spans are rewritten by
 * hand-written matchers that follow the patterns in their comments.
 */
#include "render/markdown.h"

#include <algorithm>
#include <climits>

#include "core/strings.h"
#include "render/controls.h"

namespace tavrune::render {

namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kBoldOpen = "\033[1m\033[38;2;249;250;251m";
constexpr std::string_view kCodeOpen = "\033[38;5;110m";
constexpr std::string_view kItalicOpen = "\033[90m";
constexpr std::string_view kDim = "\033[2m";
constexpr std::string_view kLangBlue = "\033[38;2;96;165;250m";
constexpr std::string_view kFence = "```";

// The code point at s[i] and its length; a byte that starts no well-formed character is
// one character of its own (U+FFFD).
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t* len) {
  // With a zero length the byte is taken alone: below 0x80 as itself, otherwise as U+FFFD.
  std::size_t n = core::MultiByteLength(s, i);
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 0) {
    *len = 1;
    auto c = b(0);
    return c < 0x80 ? c : 0xfffd;
  }
  *len = n;
  // Each continuation byte adds its low six bits; e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (n == 2) return ((b(0) & 0x1fu) << 6) | (b(1) & 0x3fu);
  if (n == 3) return ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
  return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3fu) << 12) | ((b(2) & 0x3fu) << 6) | (b(3) & 0x3fu);
}

std::size_t charLen(std::string_view s, std::size_t i) {
  std::size_t n = core::MultiByteLength(s, i);
  return n == 0 ? 1 : n;
}

// White space of regular expressions ("\s").
bool isReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Trimmed of Unicode white space at both ends.
std::string_view trimU(std::string_view s) {
  while (!s.empty()) {
    std::size_t n;
    if (!isUnicodeSpace(decodeAt(s, 0, &n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t n;
    char32_t c = decodeAt(s, start, &n);
    // If the decoded character does not reach the end exactly, the last byte is taken on its own,
    // so trimming still moves one byte at a time.
    if (start + n != s.size()) {
      start = s.size() - 1;
      c = decodeAt(s, start, &n);
    }
    if (!isUnicodeSpace(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::size_t skipReSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isReSpace(s[i])) ++i;
  return i;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "^\d{1,2}(\.\d{1,2})*\.\s+": the length of the section number with its space, or 0.
std::size_t sectionNumberLen(std::string_view s) {
  std::size_t i = 0;
  for (;;) {
    // Each round reads one group of one or two digits and its dot; e.g. "1.2. Intro" reads "1.",
    // then "2.", then the space, giving 5.
    std::size_t d = i;
    while (d < s.size() && isDigit(s[d])) ++d;
    if (d - i < 1 || d - i > 2 || d >= s.size() || s[d] != '.') return 0;
    i = d + 1;
    if (i < s.size() && isReSpace(s[i])) return skipReSpace(s, i);
    // A dot followed by neither white space nor a digit, as in "1.x", is no section number.
    if (i >= s.size() || !isDigit(s[i])) return 0;
  }
}

// "^<one of marks>\s+": the length with the space, or 0.
std::size_t bulletLen(std::string_view s, std::initializer_list<std::string_view> marks) {
  for (auto m : marks) {
    // The mark needs white space after it; "-x" and a bare "-" give 0.
    if (core::StartsWith(s, m) && m.size() < s.size() && isReSpace(s[m.size()])) return skipReSpace(s, m.size());
  }
  return 0;
}

std::string spaces(int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), ' '); }

int digitCount(long long n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

std::string padLeft(const std::string& s, int width) { return spaces(width - static_cast<int>(s.size())) + s; }

// Replaces every "open ... close" pair found by `find` (which returns the inner span at or
// after a position, or npos) with styled text.
template <class Find>
std::string replacePairs(std::string_view text, std::size_t markLen, std::string_view open, std::string_view close,
                         Find find) {
  std::string out;
  std::size_t pos = 0;
  // find gives the opening mark's position and the inner span; the closing mark is skipped by
  // markLen, and the text between matches is copied unchanged.
  for (;;) {
    std::size_t innerStart = 0, innerEnd = 0;
    std::size_t at = find(pos, &innerStart, &innerEnd);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(open);
    out.append(text.substr(innerStart, innerEnd - innerStart));
    out.append(close);
    pos = innerEnd + markLen;
  }
  out.append(text.substr(pos));
  return out;
}

// "\*\*(.+?)\*\*" with the given closing sequence.
std::string applyBold(std::string_view text, std::string_view close) {
  return replacePairs(text, 2, kBoldOpen, close, [&](std::size_t pos, std::size_t* is, std::size_t* ie) {
    for (std::size_t i = text.find("**", pos); i != std::string_view::npos; i = text.find("**", i + 1)) {
      // The inner text is at least one character, without a newline, up to the nearest "**".
      std::size_t inner = i + 2;
      // An opening "**" at the end or followed by a newline is skipped, and the search moves one
      // byte on.
      if (inner >= text.size() || text[inner] == '\n') continue;
      // Starting the closing search one character past the inner start keeps the inner span at
      // least one whole character long.
      std::size_t j = text.find("**", inner + charLen(text, inner));
      std::size_t nl = text.find('\n', inner);
      // With no closing mark anywhere later, no later opening can match either, so the search
      // stops.
      if (j == std::string_view::npos) return std::string_view::npos;
      // A newline before the closing mark rejects only this opening; the next "**" is tried.
      if (nl != std::string_view::npos && nl < j) continue;
      *is = inner;
      *ie = j;
      return i;
    }
    return std::string_view::npos;
  });
}

// "`([^`]+)`" with the given closing sequence.
std::string applyCode(std::string_view text, std::string_view close) {
  return replacePairs(text, 1, kCodeOpen, close, [&](std::size_t pos, std::size_t* is, std::size_t* ie) {
    for (std::size_t i = text.find('`', pos); i != std::string_view::npos; i = text.find('`', i + 1)) {
      std::size_t j = text.find('`', i + 1);
      if (j == std::string_view::npos) return std::string_view::npos;
      // Two adjacent backticks hold nothing; the second is then tried as an opening.
      if (j == i + 1) continue;
      *is = i + 1;
      *ie = j;
      return i;
    }
    return std::string_view::npos;
  });
}

// "(?:^|[^*\x1b])\*([^*\n]+?)\*(?:[^*]|$)", leftmost-first and without overlaps: for each
// match, its "*...*" span becomes italic. The characters before and after the span belong
// to the match, so a span right after another one's closing character is not styled.
std::string applyItalic(std::string_view text) {
  // Whether "\*([^*\n]+?)\*(?:[^*]|$)" matches at k; sets the closing star and the match end.
  auto tail = [&](std::size_t k, std::size_t* closeStar, std::size_t* end) {
    if (k >= text.size() || text[k] != '*') return false;
    std::size_t m = k + 1;
    while (m < text.size() && text[m] != '*' && text[m] != '\n') ++m;
    if (m == k + 1 || m >= text.size() || text[m] != '*') return false;
    if (m + 1 < text.size()) {
      // A third star right after the closing one fails [^*]; otherwise the match takes the one
      // following character, whose end is kept in end.
      if (text[m + 1] == '*') return false;
      *end = m + 1 + charLen(text, m + 1);
    } else {
      *end = m + 1;
    }
    *closeStar = m;
    return true;
  };
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  // Example: in "*a* *b*" the first match takes the space after it, so the scan resumes on the
  // next star and "*b*" stays plain.
  while (pos <= text.size()) {
    std::size_t star = 0, closeStar = 0, end = 0;
    bool found = false;
    // Only at the very start can a span begin without a character before it (the ^ branch).
    if (pos == 0 && tail(0, &closeStar, &end)) {
      star = 0;
      found = true;
    } else if (pos < text.size() && text[pos] != '*' && text[pos] != '\x1b') {
      std::size_t k = pos + charLen(text, pos);
      if (tail(k, &closeStar, &end)) {
        star = k;
        found = true;
      }
    }
    if (!found) {
      if (pos >= text.size()) break;
      pos += charLen(text, pos);
      continue;
    }
    out.append(text.substr(copied, star - copied));
    out.append(kItalicOpen);
    out.append(text.substr(star + 1, closeStar - star - 1));
    out.append(kReset);
    // Copying resumes after the closing star, so the character consumed by the match still appears
    // in the output unstyled.
    copied = closeStar + 1;
    // An empty match cannot happen (a match holds two stars), so the search goes on after it.
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::size_t countOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t i = text.find(needle); i != std::string_view::npos; i = text.find(needle, i + needle.size())) ++n;
  return n;
}

// Splits at Unicode white space.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t n;
    char32_t c = decodeAt(text, i, &n);
    if (isUnicodeSpace(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string dashes(int n, std::string_view dash = "-") {
  std::string s;
  for (int i = 0; i < n; ++i) s += dash;
  return s;
}

// Collects output blocks in out_ and joins them with newlines at the end; table rows and code
// lines are held back and flushed as one block when another kind arrives or at Finish.
class Renderer {
 public:
  explicit Renderer(int width) : width_(width) {}

  void Add(const Paragraph& p) {
    if (p.Type == kTableRow) {
      flushCode();
      table_.push_back(p.Text);
      return;
    }
    if (p.Type == kCode) {
      flushTable();
      code_.push_back(p.Text);
      return;
    }
    flushTable();
    flushCode();
    // An empty text line only notes that a blank line should come before the next block.
    if (p.Type == kText && p.Text.empty()) {
      blankPending_ = true;
      return;
    }
    // A heading ends ㅇ nesting and a ㅇ item starts it; while nested, -, · and numbered items are
    // indented further.
    if (p.Type == kHeading) nested_ = false;
    if (p.Type == kTopItem) nested_ = true;
    std::string r = renderParagraph(p, width_, nested_, numWidth_);
    if (r.empty()) return;
    if (blankBefore(p.Type)) out_.emplace_back();
    out_.push_back(std::move(r));
    blankPending_ = false;
    prev_ = p.Type;
  }

  std::string Finish() {
    flushTable();
    flushCode();
    return core::Join(out_, "\n");
  }

  void SetNumWidth(int w) { numWidth_ = w; }

 private:
  static bool isItem(int t) { return t >= kTopItem && t <= kNumbered; }
  static bool isSubItem(int t) { return t >= kItem && t <= kNumbered; }

  bool blankBefore(PType t) const {
    if (out_.empty()) return false;
    // No blank line between a ㅇ item and a - or · item after it, nor between items of a nested
    // list; otherwise a blank goes after any item or code block, before any heading, and where an
    // empty line was seen.
    if (prev_ == kTopItem && (t == kItem || t == kSubItem)) return false;
    if (nested_ && isItem(prev_) && isSubItem(t)) return false;
    return blankPending_ || isItem(prev_) || t == kHeading || prev_ == kCode;
  }

  void flushTable() {
    if (table_.empty()) return;
    std::string t = renderTable(table_, width_);
    table_.clear();
    if (t.empty()) return;
    // A table is set off from earlier output by a blank line whether or not one is pending.
    if (!out_.empty()) out_.emplace_back();
    out_.push_back(std::move(t));
    prev_ = kTableRow;
    blankPending_ = false;
  }

  void flushCode() {
    if (code_.empty()) return;
    std::vector<std::string> lines = std::move(code_);
    code_.clear();
    std::string lang;
    // A first line starting with ``` gives the language label (the rest of that line, trimmed); a
    // last line that is only ``` is dropped.
    if (!lines.empty() && core::StartsWith(trimU(lines.front()), kFence)) {
      lang = std::string(trimU(trimU(lines.front()).substr(kFence.size())));
      lines.erase(lines.begin());
    }
    if (!lines.empty() && trimU(lines.back()) == kFence) lines.pop_back();
    // Blank lines at both ends are cut; a block that is all blank prints nothing.
    std::size_t first = 0, last = lines.size();
    while (first < last && trimU(lines[first]).empty()) ++first;
    while (last > first && trimU(lines[last - 1]).empty()) --last;
    if (first == last) return;
    // Rules are two columns narrower than the width, but never under 12 dashes.
    int ruleW = std::max(width_ - 2, 12);
    std::string header;
    // Example: width 80 and lang "go" give ruleW 78, so the header is "-- go " plus 72 dashes: 3 +
    // 2 + 1 + 72 = 78 columns.
    if (!lang.empty()) {
      header = std::string(kDim) + "-- " + std::string(kReset) + std::string(kLangBlue) + lang + std::string(kReset) +
               std::string(kDim) + " " + dashes(std::max(ruleW - visWidth(lang) - 4, 2)) + std::string(kReset);
    } else {
      header = std::string(kDim) + dashes(ruleW) + std::string(kReset);
    }
    std::string footer = std::string(kDim) + dashes(ruleW) + std::string(kReset);
    if (!out_.empty()) out_.emplace_back();
    out_.push_back(header);
    out_.emplace_back();
    int n = static_cast<int>(last - first);
    // Line numbers are right-aligned to the digit count of the last number; e.g. 10 to 99 lines
    // use width 2.
    int numW = digitCount(n);
    for (int i = 0; i < n; ++i) {
      std::string line = lines[first + static_cast<std::size_t>(i)];
      std::string expanded;
      for (char c : line) {
        if (c == '\t') {
          expanded += "    ";
        } else {
          expanded += c;
        }
      }
      out_.push_back(std::string(kDim) + "  " + padLeft(std::to_string(i + 1), numW) + " │ " + std::string(kReset) +
                     expanded);
    }
    out_.emplace_back();
    out_.push_back(footer);
    prev_ = kCode;
    blankPending_ = false;
  }

  int width_;
  int numWidth_ = 1;
  int prev_ = -1;
  bool blankPending_ = false;
  bool nested_ = false;
  std::vector<std::string> table_;
  std::vector<std::string> code_;
  std::vector<std::string> out_;
};

}  // namespace

// Counts terminal columns: colour sequences (ESC [ digits and semicolons m) count zero, the listed
// East Asian ranges two, every other character one.
int visWidth(std::string_view text) {
  int w = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && (isDigit(text[j]) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    std::size_t n;
    char32_t c = decodeAt(text, i, &n);
    bool wide = (c >= 0x1100 && c <= 0x11ff) || (c >= 0xac00 && c <= 0xd7a3) || (c >= 0x4e00 && c <= 0x9fff) ||
                (c >= 0x3000 && c <= 0x303f) || (c >= 0xff01 && c <= 0xff60) || c == 0x3147;
    w += wide ? 2 : 1;
    i += n;
  }
  return w;
}

// Greedy wrap: words are joined by single spaces while the line stays within width, and later
// lines are indented by the prefix's visible width. A word wider than width gets its own line
// unbroken; text with no words returns just the prefix.
std::string wrapText(std::string_view text, std::string_view prefix, int width) {
  auto words = fields(text);
  if (words.empty()) return std::string(prefix);
  std::string out;
  std::string line = std::string(prefix) + std::string(words[0]);
  int lineW = visWidth(line);
  std::string indent = spaces(visWidth(prefix));
  for (std::size_t k = 1; k < words.size(); ++k) {
    int ww = visWidth(words[k]);
    if (lineW + 1 + ww <= width) {
      line += ' ';
      line.append(words[k]);
      lineW += 1 + ww;
      continue;
    }
    out += line;
    out += '\n';
    line = indent + std::string(words[k]);
    lineW = static_cast<int>(indent.size()) + ww;
  }
  out += line;
  return out;
}

// Bold runs before italic so that "**" pairs are used up before single stars are examined.
std::string applyInline(std::string_view text) {
  std::string s = applyBold(text, kReset);
  s = applyCode(s, kReset);
  return applyItalic(s);
}

// Bold applies only when "**" occurs an even, non-zero number of times, and code only with an
// even, non-zero backtick count and no ``` in the text; italic is not applied. Each span closes
// with a full reset followed by base, so the caller's style resumes after it.
std::string ApplyInlineStream(std::string_view text, std::string_view base) {
  std::string s = ShowControls(text);
  std::string close = std::string(kReset) + std::string(base);
  std::size_t bold = countOf(s, "**");
  if (bold != 0 && bold % 2 == 0) s = applyBold(s, close);
  std::size_t ticks = static_cast<std::size_t>(std::count(s.begin(), s.end(), '`'));
  if (ticks != 0 && ticks % 2 == 0 && s.find(kFence) == std::string::npos) s = applyCode(s, close);
  return s;
}

// Indent counts only the leading spaces of the raw line. Markers are tested in order: table row,
// fence, heading, ㅇ, ·, - or *, numbered item, and otherwise plain text.
ParsedLine parseLine(std::string_view line) {
  ParsedLine p;
  p.Raw = std::string(line);
  while (static_cast<std::size_t>(p.Indent) < line.size() && line[static_cast<std::size_t>(p.Indent)] == ' ') ++p.Indent;
  std::string_view t = trimU(line);
  if (t.empty()) return p;
  if (t[0] == '|') {
    p.Marker = "|";
    p.Content = std::string(t);
    return p;
  }
  if (t.size() > 2 && core::StartsWith(t, kFence)) {
    p.Marker = std::string(kFence);
    p.Content = std::string(t);
    return p;
  }
  std::size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  // One to three hashes and then white space make a heading. A second run of hashes, a section
  // number and one leading bullet are stripped from the title; e.g. "## 2. - Setup" gives level 2
  // and "Setup".
  if (hashes >= 1 && hashes <= 3 && hashes < t.size() && isReSpace(t[hashes])) {
    std::string_view rest = t.substr(skipReSpace(t, hashes));
    if (!rest.empty() && rest[0] == '#') {
      std::size_t k = 0;
      while (k < rest.size() && rest[k] == '#') ++k;
      rest = rest.substr(skipReSpace(rest, k));
    }
    rest = rest.substr(sectionNumberLen(rest));
    rest = rest.substr(bulletLen(rest, {"-", "*", "·", "ㅇ"}));
    p.Marker = "##";
    p.Level = static_cast<int>(hashes);
    p.Content = std::string(trimU(rest));
    return p;
  }
  // Bullet tests work on the line without leading white space; ws counts tabs too, unlike Indent.
  std::size_t ws = skipReSpace(line, 0);
  std::string_view body = line.substr(ws);
  if (std::size_t n = bulletLen(body, {"ㅇ"})) {
    p.Marker = "ㅇ";
    p.Content = std::string(trimU(body.substr(n)));
    return p;
  }
  if (std::size_t n = bulletLen(body, {"·"})) {
    p.Marker = "·";
    p.Content = std::string(trimU(body.substr(n)));
    return p;
  }
  if (std::size_t n = bulletLen(body, {"-", "*"})) {
    std::string_view rest = body.substr(n);
    // A - or * indented by four or more becomes a · sub-item; e.g. "    - x" has ws 4, so its
    // marker is ·.
    if (ws >= 4) {
      p.Marker = "·";
      rest = rest.substr(bulletLen(rest, {"ㅇ", "·", "-"}));
    } else {
      p.Marker = "-";
      rest = rest.substr(bulletLen(rest, {"ㅇ"}));
    }
    p.Content = std::string(trimU(rest));
    return p;
  }
  std::size_t d = 0;
  while (d < body.size() && isDigit(body[d])) ++d;
  // A number too large to count is left as text.
  if (d >= 1 && d <= 9 && d + 1 < body.size() && body[d] == '.' && isReSpace(body[d + 1])) {
    p.Marker = "N.";
    p.Level = std::stoi(std::string(body.substr(0, d)));
    p.Content = std::string(trimU(body.substr(d + 1)));
    return p;
  }
  p.Content = std::string(t);
  return p;
}

Paragraph classifyParsed(const ParsedLine& line, bool inCode) {
  Paragraph p;
  const std::string& m = line.Marker;
  // Fence lines and lines inside a fence keep their raw text, indentation included; every other
  // type takes the trimmed content.
  if (inCode || m == "raw" || m == kFence) {
    p.Type = kCode;
    p.Text = line.Raw;
    return p;
  }
  p.Text = line.Content;
  if (m == "##") {
    p.Type = kHeading;
    p.Level = line.Level;
  } else if (m == "ㅇ") {
    p.Type = kTopItem;
  } else if (m == "-") {
    p.Type = kItem;
  } else if (m == "·") {
    p.Type = kSubItem;
  } else if (m == "N.") {
    p.Type = kNumbered;
    p.Level = line.Level;
  } else if (m == "|") {
    p.Type = kTableRow;
  } else {
    p.Type = kText;
  }
  return p;
}

// The widest digit count among numbered items, at least 1; e.g. items 1 to 12 give 2, so " 9."
// lines up with "12.".
int maxNumWidth(const std::vector<Paragraph>& paragraphs) {
  int w = 1;
  for (const auto& p : paragraphs) {
    if (p.Type == kNumbered) w = std::max(w, digitCount(p.Level));
  }
  return w;
}

std::string renderParagraph(const Paragraph& p, int width, bool nested, int numWidth) {
  switch (p.Type) {
    case kHeading: {
      std::string open = p.Level == 3 ? "\033[36m### " : p.Level == 2 ? "\033[1m\033[36m## " : "\033[1m\033[36m# ";
      // The leading newline puts a blank line above the heading in the joined output, and heading
      // text is not wrapped.
      return "\n" + open + applyInline(p.Text) + std::string(kReset);
    }
    case kText:
      if (p.Text.empty()) return "";
      return wrapText(applyInline(p.Text), "  ", width);
    case kTopItem:
      return wrapText(applyInline(p.Text), "  ㅇ ", width);
    case kItem:
      return wrapText(applyInline(p.Text), nested ? "    - " : "  - ", width);
    case kSubItem:
      return wrapText(applyInline(p.Text), nested ? "      · " : "    · ", width);
    case kNumbered: {
      std::string prefix = std::string(nested ? "    " : "  ") + padLeft(std::to_string(p.Level), numWidth) + ". ";
      return wrapText(applyInline(p.Text), prefix, width);
    }
    default:
      return p.Text;
  }
}

// Cells are split at every "|", dropping the empty pieces from leading and trailing bars, and then
// trimmed; each column is as wide as its widest visible cell.
std::string renderTable(const std::vector<std::string>& rows, int /*width*/) {
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : rows) {
    std::string_view t = trimU(row);
    if (t.empty()) continue;
    std::vector<std::string> parts = core::Split(t, "|");
    if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    for (auto& c : parts) c = std::string(trimU(c));
    cells.push_back(std::move(parts));
  }
  std::size_t cols = 0;
  for (const auto& r : cells) cols = std::max(cols, r.size());
  std::vector<int> widths(cols, 0);
  for (const auto& r : cells) {
    for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], visWidth(r[i]));
  }
  std::string out;
  for (std::size_t ri = 0; ri < cells.size(); ++ri) {
    const auto& r = cells[ri];
    std::string line = "  ";
    // A row after the first whose first cell holds only - and : is drawn as dashes under every
    // column, as in "|---|:--:|".
    bool separator = ri > 0 && !r.empty() && !r[0].empty() &&
                     r[0].find_first_not_of("-:") == std::string::npos;
    for (std::size_t i = 0; i < cols; ++i) {
      if (separator) {
        if (i > 0) line += "  ";
        line += std::string(kDim) + dashes(widths[i], "─") + std::string(kReset);
        continue;
      }
      std::string styled = i < r.size() ? applyInline(r[i]) : "";
      line += styled;
      // The last column gets no padding; any other cell is padded to its column width plus two.
      if (i + 1 < cols) line += spaces(widths[i] + 2 - visWidth(styled));
    }
    out += line;
    out += '\n';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string RenderParagraphs(std::string_view text, int width) {
  if (width <= 0) width = 80;
  std::string clean = ShowControls(text);
  std::vector<Paragraph> paragraphs;
  bool inFence = false;
  for (std::string_view line : core::Split(clean, "\n")) {
    ParsedLine p;
    // Inside a fence, lines are not parsed, so "# x" stays code; only a line that is exactly ```
    // after trimming closes the fence.
    if (inFence) {
      p.Raw = std::string(line);
      p.Content = p.Raw;
      if (trimU(line) == kFence) {
        p.Marker = std::string(kFence);
        inFence = false;
      } else {
        p.Marker = "raw";
      }
    } else {
      p = parseLine(line);
      if (p.Marker == kFence) inFence = true;
    }
    paragraphs.push_back(classifyParsed(p, false));
  }
  Renderer r(width);
  // The number width depends on every paragraph, so it is set before the first Add.
  r.SetNumWidth(maxNumWidth(paragraphs));
  for (const auto& p : paragraphs) r.Add(p);
  return r.Finish();
}

std::string RenderMarkdown(std::string_view text, int width) {
  std::string s = RenderParagraphs(text, width);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace tavrune::render
